#include "delivery/webhook.h"
#include "delivery_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dorlix {
namespace {

using test::Delivery;
using test::Seen;
using test::TempDir;
using test::TlsReceiver;

const std::string QUEUE_SECRET = "s3cret";

Json payload_for(const std::string& id, const std::string& transcript = "# Нарада\nтекст") {
  return build_webhook_payload(transcript, "/t/meeting_" + id + ".md", id, std::chrono::system_clock::now());
}

struct QueueFixture : ::testing::Test {
  TempDir data;
  TlsReceiver receiver;
  Seen seen;
  std::filesystem::path qdir = _webhook_queue_dir(data.path());

  // Reads receiver.url(), so receiver has to be declared above it.
  Config cfg{Json{{"webhook_url", receiver.url()}, {"webhook_secret", QUEUE_SECRET}}};

  void SetUp() override { std::filesystem::create_directories(qdir); }
  void put_text(const std::string& name, const std::string& content) { test::write_file(qdir / name, content); }
  void put(const std::string& name, const Json& payload) { put_text(name, dump_json_spaced(payload)); }
  void flush() { flush_webhook_queue(test::env_of(cfg, data.path(), seen)); }
  std::vector<std::string> files() const { return test::queue_files(data.path()); }
  Json read(const std::string& name) const { return Json::parse(test::read_file(qdir / name)); }
  // Which queued meetings reached the receiver, in order.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& d : receiver.received()) out.push_back(Json::parse(d.body)["meeting_id"]);
    return out;
  }
};

TEST_F(QueueFixture, EachOutcomeOfATry) {
  const struct {
    int status;
    std::vector<std::string> left;  // queue folder after the flush
    int attempts;                   // of the file left, when it stays
    bool toast;
  } cases[] = {
      {200, {}, 0, false},         {204, {}, 0, false},
      {302, {"a.json"}, 4, false}, {404, {"a.json.parked"}, 0, true},
      {408, {"a.json"}, 4, false}, {429, {"a.json"}, 4, false},
      {500, {"a.json"}, 4, false}, {503, {"a.json"}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    seen.toasts.clear();
    std::filesystem::remove_all(qdir);
    std::filesystem::create_directories(qdir);
    Json queued = payload_for("a");
    queued["_attempts"] = 3;
    put("a.json", queued);
    const auto before = receiver.received().size();
    receiver.answer(c.status);
    flush();
    ASSERT_EQ(receiver.received().size() - before, 1u);
    const Delivery got = receiver.received().back();
    EXPECT_FALSE(Json::parse(got.body).contains("_attempts"));
    EXPECT_TRUE(test::python_verifies(got.body, got.header("X-Dorlix-Signature"), QUEUE_SECRET));
    EXPECT_EQ(files(), c.left);
    if (c.attempts) {
      EXPECT_EQ(read("a.json")["_attempts"], c.attempts);
    }
    EXPECT_EQ(seen.toasts.size(), c.toast ? 1u : 0u);
  }
}

TEST_F(QueueFixture, TwentiethFailureParksWithTheToastAndTheFolderButton) {
  Json queued = payload_for("p");
  // One failure short: 19 + 1 reaches 20, where the file is parked.
  queued["_attempts"] = 19;
  put("p.json", queued);
  receiver.answer(500);
  std::vector<std::string> opened;
  WebhookEnv env = test::env_of(cfg, data.path(), seen);
  env.open_folder = [&](const std::string& folder) { opened.push_back(folder); };
  flush_webhook_queue(env);

  EXPECT_EQ(files(), (std::vector<std::string>{"p.json.parked"}));
  const Json parked = read("p.json.parked");
  EXPECT_EQ(parked["_parked_reason"], "20 невдалих спроб (код 500)");
  // Parking swaps the counter for the reason and keeps the transcript as it was.
  EXPECT_FALSE(parked.contains("_attempts"));
  EXPECT_EQ(parked["transcript_markdown"], queued["transcript_markdown"]);
  ASSERT_EQ(seen.toasts.size(), 1u);
  EXPECT_EQ(seen.toasts[0],
            "Зустріч «Нарада» не пішла у вебхук:\n20 невдалих спроб (код 500)\nТранскрипт лишається на компʼютері.");
  const auto& actions = seen.actions[0];
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].label, "Показати теку");
  EXPECT_FALSE(actions[0].accented);
  EXPECT_EQ(actions[1].label, "Зрозуміло");
  EXPECT_TRUE(actions[1].accented);
  // Stands for the click: the callback must pass the queue folder to env.open_folder.
  actions[0].callback();
  EXPECT_EQ(opened, (std::vector<std::string>{qdir.string()}));

  // Parked files are never sent again.
  flush();
  EXPECT_EQ(receiver.received().size(), 1u);
}

TEST_F(QueueFixture, TwoFailuresInARowEndTheFlushButASuccessResetsTheCount) {
  for (const char* id : {"1", "2", "3"}) put(std::string(id) + ".json", payload_for(id));
  receiver.answer(500);
  flush();
  // 1 and 2 both got 500, so the flush ended before 3.
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2"}));

  receiver.on([](const Delivery& d, httplib::Response& res) {
    res.status = Json::parse(d.body)["meeting_id"] == "2" ? 200 : 500;
  });
  flush();
  // The second flush adds 1 (fails), 2 (delivered, the row of failures starts over) and 3 (fails),
  // so this time 3 is reached. For 1 it is the second failure, for 3 the first.
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2", "1", "2", "3"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"1.json", "3.json"}));
  EXPECT_EQ(read("1.json")["_attempts"], 2);
  EXPECT_EQ(read("3.json")["_attempts"], 1);
}

TEST_F(QueueFixture, StubOnOversizeAnd413ThenRefusalOfTheStub) {
  const std::string long_text = "# Довга\n" + std::string(30000, 'x');
  put("big.json", payload_for("big", long_text));
  receiver.stop();
  receiver.set_max_body(20000);
  receiver.start();
  flush();
  EXPECT_EQ(files(), std::vector<std::string>{});
  // cfg sets no webhook_max_body, so the full text is tried first and turned down at 20000; the
  // receiver records just the stub, not the body it refused.
  ASSERT_EQ(receiver.received().size(), 1u);
  EXPECT_EQ(Json::parse(receiver.received()[0].body)["transcript_truncated"], true);

  // A receiver whose limit even the stub passes refuses for good: parked at once.
  receiver.stop();
  // The stub keeps up to 4000 characters of transcript, so it cannot fit into 1000 bytes.
  receiver.set_max_body(1000);
  receiver.start();
  put("big.json", payload_for("big", long_text));
  flush();
  EXPECT_EQ(files(), std::vector<std::string>{"big.json.parked"});
  EXPECT_EQ(read("big.json.parked")["_parked_reason"], "приймач відмовив: 413");
}

TEST_F(QueueFixture, BrokenQueueEntries) {
  // Forty characters leave broken JSON. Like the array below, it cannot serve as a payload, so the
  // flush deletes it unsent.
  put_text("a-truncated.json", dump_json_spaced(payload_for("t")).substr(0, 40));
  put_text("b-array.json", "[1, 2]");
  Json text_attempts = payload_for("c");
  // A counter that is not a number does not hold the meeting back; it is sent without the field.
  text_attempts["_attempts"] = "many";
  put("c-text.json", text_attempts);
  std::filesystem::create_directory(qdir / "d-folder.json");
  put_text("e-other.txt", "not queue");
  flush();
  EXPECT_EQ(ids(), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(Json::parse(receiver.received()[0].body).contains("_attempts"));
  // The folder stays although its name ends in .json, and so does the file with another ending.
  EXPECT_EQ(files(), (std::vector<std::string>{"d-folder.json", "e-other.txt"}));

  // A plain file where the folder should be: nothing to flush, and a direct delivery still sends.
  std::filesystem::remove_all(qdir);
  test::write_file(qdir, "not a folder");
  flush();
  const auto transcript = data / "m.md";
  test::write_file(transcript, "# x\n");
  std::vector<std::string> lines;
  _send_meeting_webhook(test::env_of(cfg, data.path(), seen), transcript, test::window_of(seen), "direct");
  EXPECT_EQ(ids().back(), "direct");
}

TEST_F(QueueFixture, ParkingKeepsTheQueueFileWhenTheParkedFileCannotBeWritten) {
  put("k.json", payload_for("k"));
  std::filesystem::create_directory(qdir / "k.json.parked");  // QSaveFile cannot replace a folder
  receiver.answer(403);
  test::LogLines log;
  flush();
  // The .json must stay until its .parked copy is written, or a failed write would lose the
  // meeting.
  EXPECT_EQ(files(), (std::vector<std::string>{"k.json", "k.json.parked"}));
  EXPECT_EQ(read("k.json")["meeting_id"], "k");
  EXPECT_TRUE(log.has("черга: не зміг відкласти k.json (приймач відмовив: 403)")) << log.all();
  // Has to run before the second flush, since log keeps the lines of both.
  EXPECT_FALSE(log.has("відкладено")) << log.all();

  // Once the way is clear the same refusal parks it, and the log says so.
  std::filesystem::remove(qdir / "k.json.parked");
  flush();
  EXPECT_EQ(files(), (std::vector<std::string>{"k.json.parked"}));
  EXPECT_TRUE(log.has("черга: k.json відкладено (приймач відмовив: 403)")) << log.all();
}

TEST_F(QueueFixture, RedirectedFlushDeliversTheSameSignedBytes) {
  // Clients often turn a POST into a GET without a body on 301, 302 and 303; here the body and its
  // signature must arrive unchanged for those too.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    put("a.json", payload_for("a"));
    test::redirect_hook(receiver, status, test::moved_url(receiver));
    const auto before = receiver.received().size();
    flush();
    const auto got = receiver.received();
    // One request to /hook and one to /moved.
    ASSERT_EQ(got.size() - before, 2u);
    EXPECT_EQ(got.back().path, "/moved");
    EXPECT_EQ(got.back().body, got[before].body);
    EXPECT_TRUE(test::python_verifies(got.back().body, got.back().header("X-Dorlix-Signature"), QUEUE_SECRET));
    EXPECT_TRUE(files().empty());
  }

  // A redirect to a port that refuses: the file stays, one attempt more.
  test::RefusingPort refusing;
  test::redirect_hook(receiver, 302, refusing.url());
  put("a.json", payload_for("a"));
  flush();
  EXPECT_EQ(files(), (std::vector<std::string>{"a.json"}));
  // A refused connection after a redirect is an ordinary failure: the count goes from none to 1
  // and nothing is parked.
  EXPECT_EQ(read("a.json")["_attempts"], 1);
}

TEST_F(QueueFixture, FlushLeavesAloneWhatADirectDeliveryIsSending) {
  const auto transcript = data / "m.md";
  test::write_file(transcript, "# Жива\n");
  receiver.hold();
  std::thread direct([&] {
    Seen own;
    _send_meeting_webhook(test::env_of(cfg, data.path(), own), transcript, {}, "live");
  });
  // From here the request is in flight and its queue file already on disk, so flush() can meet it.
  ASSERT_TRUE(receiver.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_EQ(files(), (std::vector<std::string>{"live.json"}));
  flush();  // would otherwise send the same meeting a second time
  EXPECT_EQ(receiver.received().size(), 1u);
  // Comes before join(), which would otherwise wait on a request still held.
  receiver.release();
  direct.join();
  EXPECT_EQ(receiver.received().size(), 1u);
  EXPECT_TRUE(files().empty());
}

TEST_F(QueueFixture, NothingIsTriedWithoutAnHttpsAddress) {
  put("w.json", payload_for("w"));
  for (const char* url : {"", "http://127.0.0.1/hook"}) {
    Config plain(Json{{"webhook_url", url}});
    // Neither address is https, so the flush leaves the file queued; cfg with its working address
    // plays no part here.
    flush_webhook_queue(test::env_of(plain, data.path(), seen));
  }
  EXPECT_TRUE(receiver.received().empty());
  EXPECT_EQ(files(), std::vector<std::string>{"w.json"});
}

}  // namespace
}  // namespace dorlix

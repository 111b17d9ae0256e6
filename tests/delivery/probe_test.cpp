#include "delivery/webhook.h"
#include "delivery_fixture.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace dorlix {
namespace {

using test::TempDir;
using test::TlsReceiver;

const std::string PROBE_SECRET = "секрет-probe";

// The delivery code in a process of its own, killed where a test wants it.
class Probe {
 public:
  explicit Probe(const QStringList& args) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(WEBHOOK_PROBE, args);
  }
  ~Probe() {
    if (process_.state() != QProcess::NotRunning) kill();
  }

  // Reads its output until a line starts with `prefix`.
  bool wait_for(const std::string& prefix, int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
      while (process_.canReadLine()) {
        const std::string line = process_.readLine().trimmed().toStdString();
        output_ += line + "\n";
        // Returns at the first match; later lines stay unread and are missing from output() until
        // the next wait.
        if (line.starts_with(prefix)) return true;
      }
      // A finished child may still have whole lines buffered, so both must hold before giving up.
      if (process_.state() == QProcess::NotRunning && !process_.canReadLine()) return false;
      process_.waitForReadyRead(100);
    }
    return false;
  }

  // SIGKILL cannot be handled, so the child gets no chance to tidy up. Waiting for its end lets
  // the test read the folder with the child no longer changing it.
  void kill() {
    ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
    process_.waitForFinished(5000);
  }

  const std::string& output() const { return output_; }

 private:
  QProcess process_;
  std::string output_;
};

struct ProbeFixture : ::testing::Test {
  TempDir data;
  TlsReceiver receiver;
  std::filesystem::path transcript = data / "meeting_2025-03-04_15-30.md";

  void SetUp() override {
    test::write_file(transcript, "# Угода\nЯ: домовились\n");
    test::write_file(data / "config.json",
                     dump_json(Json{{"webhook_url", receiver.url()}, {"webhook_secret", PROBE_SECRET}}));
  }
  QStringList send_args(int pause_ms) const {
    return {"send",
            QString::fromStdString(data.path().string()),
            QString::fromStdString(transcript.string()),
            "m-kill",
            QString::number(pause_ms),
            "20"};
  }
  std::string flush_output() {
    Probe flush({"flush", QString::fromStdString(data.path().string()), "5"});
    EXPECT_TRUE(flush.wait_for("DONE")) << flush.output();
    return flush.output();
  }
  void expect_no_secret_on_disk() const {
    EXPECT_EQ(test::read_file(data / "dorlix.log").find(PROBE_SECRET), std::string::npos);
    for (const auto& name : test::queue_files(data.path())) {
      EXPECT_EQ(test::read_file(_webhook_queue_dir(data.path()) / name).find(PROBE_SECRET), std::string::npos);
    }
  }
};

TEST_F(ProbeFixture, KilledInAPauseWithTheReceiverDownTheNextFlushDeliversOnce) {
  // SetUp has already put the receiver's address into config.json, so start() below has to come
  // back on the same port.
  receiver.stop();
  Probe send(send_args(60000));
  ASSERT_TRUE(send.wait_for("PAUSE")) << send.output();
  send.kill();
  EXPECT_EQ(test::queue_files(data.path()), std::vector<std::string>{"m-kill.json"});
  expect_no_secret_on_disk();

  receiver.start();
  flush_output();
  // The second flush must find the queue empty, or the receiver would count two.
  flush_output();
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Json::parse(got[0].body)["meeting_id"], "m-kill");
  EXPECT_TRUE(test::python_verifies(got[0].body, got[0].header("X-Dorlix-Signature"), PROBE_SECRET));
  EXPECT_TRUE(test::queue_files(data.path()).empty());
}

TEST_F(ProbeFixture, KilledWhileTheReceiverHoldsTheRequestItIsResentWithTheSameBytes) {
  // Held before the child starts, so that no reply can arrive before the kill.
  receiver.hold();
  Probe send(send_args(50));
  ASSERT_TRUE(receiver.wait_for_requests(1, std::chrono::seconds(20))) << send.output();
  send.kill();
  receiver.release();
  receiver.answer(200);

  flush_output();
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 2u);
  // A payload built anew would carry another finished_at, so equal bytes show that the queued one
  // was sent.
  EXPECT_EQ(got[1].body, got[0].body);
  EXPECT_EQ(got[1].header("X-Dorlix-Signature"), got[0].header("X-Dorlix-Signature"));
  EXPECT_TRUE(test::queue_files(data.path()).empty());
  expect_no_secret_on_disk();
}

TEST_F(ProbeFixture, ADeliveryThatRunsToTheEndLeavesNothingQueued) {
  Probe send(send_args(50));
  ASSERT_TRUE(send.wait_for("DONE")) << send.output();
  EXPECT_NE(send.output().find("LINE 📤 Транскрипт передано у вебхук."), std::string::npos) << send.output();
  EXPECT_EQ(send.output().find(PROBE_SECRET), std::string::npos);
  EXPECT_EQ(receiver.received().size(), 1u);
  EXPECT_TRUE(test::queue_files(data.path()).empty());
}

}  // namespace
}  // namespace dorlix

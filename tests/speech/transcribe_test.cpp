/*
 * Covers the path from recording to text, bottom up: language codes, the choice of engine and key,
 * one upload through _stt_request, which pads short audio, then transcribe on top of it.
 * transcribe drops silence, trims, cuts long audio into pieces, sends at most three at once with
 * retries, and joins the texts in piece order. Engines share one fake service within a test and
 * are told apart by request path. Waiting between retries goes through a callback, so the
 * long-recording tests record the pauses instead of sitting through them.
 */
#include "speech/transcribe.h"

#include "audio/test_signal.h"
#include "audio/wav.h"
#include "core/config.h"
#include "core/errors.h"
#include "speech/cloud_url.h"
#include "speech/engines.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

namespace dorlix {
namespace {

using test::FakeService;

constexpr const char* GROQ_PATH = "/openai/v1/audio/transcriptions";
constexpr const char* AVALON_PATH = "/v1/audio/transcriptions";

// Every engine pointed at the one fake service.
Json local_engines(const FakeService& svc, Json extra = Json::object()) {
  Json map{{"groq_base_url", svc.url()}, {"avalon_base_url", svc.url()}, {"cloud_url", svc.url()}};
  // Entries in extra win over the defaults; the hosted-engine test uses this to pass an untidy
  // cloud_url.
  map.update(extra);
  return map;
}

// Level 2000 counts as speech; the silence test shows that 100 does not.
std::string speech_wav(double seconds, int rate = 16000) { return test::Signal(rate).seconds(2000, seconds).wav(); }

// Input is lower-cased, trimmed and cut at the first separator: a slash, comma, plus or bar. What
// remains must be two or three Latin letters or the word multi; the rest becomes empty, meaning
// automatic. A hyphen is no separator, so uk-UA is dropped whole, and ",uk" has nothing before its
// comma.
TEST(NormalizeLang, Table) {
  const struct {
    const char* raw;
    const char* code;
  } cases[] = {
      {"", ""},        {"auto", ""},     {"Авто", ""},    {"AUTO ", ""},   {"multi", "multi"}, {" UK ", "uk"},
      {"uk/ru", "uk"}, {"uk, en", "uk"}, {"de+en", "de"}, {"en|uk", "en"}, {"українська", ""}, {"uk-UA", ""},
      {"eng", "eng"},  {"engl", ""},     {"u", ""},       {",uk", ""},     {"u2", ""},         {"Multi", "multi"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_lang(c.raw), c.code) << "'" << c.raw << "'";
}

TEST(Engines, RegistryAndActiveEngine) {
  // Asserted, not expected, because the lines below index into the table; the key test relies on
  // the same order.
  ASSERT_EQ(ENGINES.size(), 3u);
  EXPECT_EQ(ENGINES[0].id, "dorlix");
  EXPECT_EQ(ENGINES[1].id, "groq");
  EXPECT_EQ(ENGINES[2].id, "avalon");
  EXPECT_TRUE(ENGINES[2].supports_idempotency);

  Config unknown(Json{{"engine", "whisperx"}});
  EXPECT_EQ(get_engine(unknown).id, "groq");
  EXPECT_EQ(get_engine(unknown).stt_url, "https://api.groq.com/openai/v1/audio/transcriptions");
  Config avalon(Json{{"engine", "avalon"}, {"engine_models", {{"avalon", "avalon-v2"}}}});
  EXPECT_EQ(get_engine(avalon).model, "avalon-v2");
}

TEST(Engines, KeyFromConfigElseEnvironment) {
  // Takes the place of the process environment, so the result does not depend on the machine
  // running the test.
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "AVALON_API_KEY") return std::string(" env-avalon ");
    return std::nullopt;
  };
  Config cfg(Json{{"groq_api_key", "  gsk_cfg  "}, {"avalon_api_key", ""}});
  EXPECT_EQ(get_engine_key(cfg, ENGINES[1], env), "gsk_cfg");
  // An empty setting counts as unset and lets the environment speak; both sources are trimmed.
  // With neither, the key is empty, not an error.
  EXPECT_EQ(get_engine_key(cfg, ENGINES[2], env), "env-avalon");
  EXPECT_EQ(get_engine_key(cfg, ENGINES[0], env), "");
}

TEST(SttRequest, FieldsFollowEngineModelAndLanguage) {
  FakeService svc;
  svc.reply("POST", GROQ_PATH, 200, R"({"text": "  готово \n"})");
  svc.reply("POST", AVALON_PATH, 200, R"({"text": "готово"})");
  const std::string vocabulary = std::string(650, 'a') + std::string(50, 'b');
  std::string cyrillic;
  // Each ж takes two bytes in UTF-8. The 600-character limit therefore keeps 1200 bytes; a cut
  // counted in bytes would keep only 300 letters.
  for (int i = 0; i < 700; ++i) cyrillic += "ж";

  // For groq a filled stt_model beats engine_models, which is used when stt_model is empty; avalon
  // pays no heed to stt_model. Language is sent only when it normalises to a real code, so
  // automatic and multi both leave the field out.
  const struct {
    const char* name;
    Json settings;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"automatic", {{"language", ""}}, {{"model", "whisper-large-v3"}, {"temperature", "0"}}},
      {"auto word", {{"language", "Авто"}}, {{"model", "whisper-large-v3"}, {"temperature", "0"}}},
      {"multi", {{"language", "multi"}}, {{"model", "whisper-large-v3"}, {"temperature", "0"}}},
      {"uk with vocabulary",
       {{"language", " UK "}, {"vocabulary", vocabulary}},
       {{"model", "whisper-large-v3"}, {"temperature", "0"}, {"language", "uk"}, {"prompt", std::string(600, 'a')}}},
      {"vocabulary cut by characters",
       {{"language", "uk"}, {"vocabulary", cyrillic}},
       {{"model", "whisper-large-v3"}, {"temperature", "0"}, {"language", "uk"}, {"prompt", cyrillic.substr(0, 1200)}}},
      {"blank vocabulary",
       {{"language", "uk"}, {"vocabulary", "   "}},
       {{"model", "whisper-large-v3"}, {"temperature", "0"}, {"language", "uk"}}},
      {"groq stt_model wins",
       {{"stt_model", "whisper-large-v3-turbo"}, {"engine_models", {{"groq", "x"}}}},
       {{"model", "whisper-large-v3-turbo"}, {"temperature", "0"}}},
      {"groq override when stt_model empty",
       {{"stt_model", ""}, {"engine_models", {{"groq", "x"}}}},
       {{"model", "x"}, {"temperature", "0"}}},
      {"avalon ignores stt_model",
       {{"engine", "avalon"}, {"stt_model", "whisper-large-v3-turbo"}},
       {{"model", "avalon-v1.5"}, {"temperature", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg(local_engines(svc, c.settings));
    EXPECT_EQ(_stt_request(speech_wav(2.0), cfg, "k"), "готово");
    const auto got = svc.received().back();
    EXPECT_EQ(got.fields, c.fields);
    EXPECT_EQ(got.header("Authorization"), "Bearer k");
    EXPECT_EQ(got.files.at("file").filename, "audio.wav");
    EXPECT_EQ(got.files.at("file").content_type, "audio/wav");
  }
}

TEST(SttRequest, IdempotencyKeyOnlyWhereHonoured) {
  FakeService svc;
  for (const char* path : {GROQ_PATH, AVALON_PATH, "/api/stt"}) svc.reply("POST", path, 200, R"({"text": "t"})");
  const struct {
    const char* engine;
    const char* path;
    bool sends_key;
  } cases[] = {{"avalon", AVALON_PATH, true}, {"groq", GROQ_PATH, false}, {"dorlix", "/api/stt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    Config cfg(local_engines(svc, {{"engine", c.engine}}));
    _stt_request(speech_wav(2.0), cfg, "k", 5, std::string("2025-03-01_14-05-09_123"));
    const auto got = svc.received().back();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.has_header("Idempotency-Key"), c.sends_key);
    if (c.sends_key) {
      EXPECT_EQ(got.header("Idempotency-Key"), "2025-03-01_14-05-09_123");
    }
  }
}

TEST(SttRequest, ShortUploadIsPadded) {
  FakeService svc;
  svc.reply("POST", GROQ_PATH, 200, R"({"text": "так"})");
  Config cfg(local_engines(svc));
  _stt_request(speech_wav(0.5), cfg, "k");
  // Half a second is 8000 frames at 16 kHz; the upload is filled up to 1.25 s, which is 20000.
  EXPECT_EQ(parse_wav(svc.received().back().files.at("file").content).info.frames, 20000u);
}

TEST(SttRequest, Failures) {
  FakeService svc;
  Config cfg(local_engines(svc));
  svc.reply("POST", GROQ_PATH, 500, R"({"error": "boom"})");
  try {
    _stt_request(speech_wav(2.0), cfg, "k");
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.body(), R"({"error": "boom"})");
  }
  // A 429 from Groq is an ordinary status error; only the hosted service words its quota.
  svc.reply("POST", GROQ_PATH, 429, R"({"detail": "{\"message\": \"x\"}"})");
  EXPECT_THROW(_stt_request(speech_wav(2.0), cfg, "k"), HttpStatusError);
  svc.reply("POST", GROQ_PATH, 200, "<html>gateway</html>", "text/html");
  // A success status with an unreadable body must fail, not pass as an empty transcript.
  EXPECT_THROW(_stt_request(speech_wav(2.0), cfg, "k"), NetworkError);

  svc.hang("POST", GROQ_PATH);
  try {
    _stt_request(speech_wav(2.0), cfg, "k", 0.3);
    ADD_FAILURE() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.timed_out());
  }
}

TEST(SttRequest, GroqNeverGetsTheHostedToken) {
  FakeService svc;
  svc.reply("POST", GROQ_PATH, 200, R"({"text": "t"})");
  Config cfg(local_engines(svc));
  try {
    _stt_request(speech_wav(2.0), cfg, std::string(CLOUD_TOKEN_PREFIX) + "x");
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_TRUE(svc.received().empty());
}

TEST(SttRequest, HostedEngineAddressAndQuota) {
  FakeService svc;
  svc.reply("POST", "/api/stt", 200, R"({"text": "хмара"})");
  // Blanks and the trailing slash are stripped, or /api/stt would not match the registered path.
  Config cfg(local_engines(svc, {{"engine", "dorlix"}, {"cloud_url", " " + svc.url() + "/ "}}));
  EXPECT_EQ(_stt_request(speech_wav(2.0), cfg, "tok"), "хмара");
  EXPECT_EQ(svc.received().back().path, "/api/stt");

  // The detail is JSON text inside JSON, so it is parsed twice. A message inside is shown as it
  // is; an empty object or a missing detail gives the short text, and a detail or body that cannot
  // be parsed gives the longer one with advice.
  const struct {
    const char* body;
    const char* message;
  } quota[] = {
      {R"({"detail": "{\"message\": \"Ліміт 30 хв вичерпано\"}"})", "Ліміт 30 хв вичерпано"},
      {R"({"detail": "{}"})", "Місячний ліміт вичерпано"},
      {R"({})", "Місячний ліміт вичерпано"},
      {R"({"detail": "not json"})", "Місячний ліміт вичерпано — постав свій ключ або перейди на платний тариф"},
      // Only a missing detail stands for an empty object; an empty text or null is unreadable.
      {R"({"detail": ""})", "Місячний ліміт вичерпано — постав свій ключ або перейди на платний тариф"},
      {R"({"detail": null})", "Місячний ліміт вичерпано — постав свій ключ або перейди на платний тариф"},
      {"<html>", "Місячний ліміт вичерпано — постав свій ключ або перейди на платний тариф"},
  };
  for (const auto& q : quota) {
    SCOPED_TRACE(q.body);
    svc.reply("POST", "/api/stt", 429, q.body);
    try {
      _stt_request(speech_wav(2.0), cfg, "tok");
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError&) {
      // This handler stands first because C++ takes the first one that matches, so a status error
      // cannot slip through as a plain UserError.
      ADD_FAILURE() << "quota must be a plain error";
    } catch (const UserError& e) {
      EXPECT_STREQ(e.what(), q.message);
    }
  }

  Config insecure(Json{{"engine", "dorlix"}, {"cloud_url", "http://cloud.example.com"}});
  try {
    _stt_request(speech_wav(2.0), insecure, "tok");
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "адреса сервера має починатись з https://");
  }
}

TEST(Transcribe, SilenceMakesNoRequest) {
  FakeService svc;
  svc.reply("POST", GROQ_PATH, 200, R"({"text": "привид"})");
  Config cfg(local_engines(svc));
  EXPECT_EQ(transcribe(test::Signal().seconds(0, 5.0).wav(), cfg, "k"), "");
  EXPECT_EQ(transcribe(test::Signal().seconds(100, 120.0).wav(), cfg, "k"), "");
  EXPECT_TRUE(svc.received().empty());
}

TEST(Transcribe, OneRequestForAShortRecording) {
  FakeService svc;
  svc.reply("POST", AVALON_PATH, 200, R"({"text": " Привіт "})");
  Config cfg(local_engines(svc, {{"engine", "avalon"}}));
  std::istringstream stream(test::Signal().seconds(0, 2.0).seconds(3000, 3.0).seconds(0, 2.0).wav());
  EXPECT_EQ(transcribe(stream, cfg, "k", std::string("id-1")), "Привіт");
  const auto got = svc.received();
  ASSERT_EQ(got.size(), 1u);
  // A single piece carries the caller's key unchanged, without the numbered suffix that pieces of
  // a long recording get.
  EXPECT_EQ(got[0].header("Idempotency-Key"), "id-1");
  // Trimmed: 140 ms pad + 3 s + 400 ms hangover + 140 ms pad.
  EXPECT_EQ(parse_wav(got[0].files.at("file").content).info.frames, 184u * 320);
}

TEST(Transcribe, SamplesGoUpBehindAHeaderOfTheirOwn) {
  FakeService svc;
  svc.reply("POST", GROQ_PATH, 200, R"({"text": "ok"})");
  Config cfg(local_engines(svc));
  test::Signal framed;
  // In 20 ms frames the speech covers 100 to 250. Seven frames of pad in front give 93, and 20 of
  // hangover plus 7 of pad give 277: the range cut out below, 184 frames long.
  framed.seconds(0, 2.0).seconds(3000, 3.0).seconds(0, 2.0);
  test::Signal half;
  // 8000 samples of speech; 12000 zeros behind them make the 20000 of 1.25 s.
  half.seconds(3000, 0.5);
  const struct {
    const char* name;
    const test::Signal& signal;
    std::string upload;
  } cases[] = {
      // 140 ms pad + 3 s + 400 ms hangover + 140 ms pad.
      {"trimmed", framed, write_wav(framed.frame_bytes(93, 277), 16000)},
      {"padded to 1.25 s", half, write_wav(half.pcm() + std::string(2 * 12000, '\0'), 16000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PcmBuffer recording = PcmBuffer::from_bytes(c.signal.pcm(), 16000);
    EXPECT_EQ(transcribe(recording.pcm(), cfg, "k"), "ok");
    EXPECT_TRUE(svc.received().back().files.at("file").content == c.upload);
  }
}

TEST(Transcribe, AudioItDoesNotExpectGoesUpAsItCame) {
  FakeService svc;
  svc.reply("POST", GROQ_PATH, 200, R"({"text": "ok"})");
  Config cfg(local_engines(svc));
  // Silence that trimming would drop, and a length the splitter would cut, were it mono 16-bit.
  const std::string stereo = write_wav(std::string(100 * 8000 * 4, '\0'), 8000, 2, 2);
  // One second is below the 1.25 s minimum, so an unchanged upload shows that padding is skipped
  // for this format as well.
  const std::string eight_bit = write_wav(std::string(16000, '\0'), 16000, 1, 1);
  for (const std::string* wav : {&stereo, &eight_bit}) {
    const std::size_t before = svc.received().size();
    EXPECT_EQ(transcribe(*wav, cfg, "k"), "ok");
    ASSERT_EQ(svc.received().size(), before + 1);
    EXPECT_TRUE(svc.received().back().files.at("file").content == *wav);
  }
}

TEST(Transcribe, AtMostThreePiecesAreInFlight) {
  FakeService svc;
  svc.on("POST", GROQ_PATH, [&](const test::Received&, httplib::Response& res) {
    // Each piece waits for three to overlap and then a moment more, long enough for a fourth.
    svc.wait_for_in_flight(3, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content(R"({"text": "t"})", "application/json");
  });
  Config cfg(local_engines(svc));
  // 330 s of speech: six pieces of about 57 s, two rounds of three.
  EXPECT_EQ(transcribe(speech_wav(330.0, 8000), cfg, "k"), "t t t t t t");
  EXPECT_EQ(svc.received().size(), 6u);
  // Exactly three: fewer would mean the pieces do not overlap as they should, more that the limit
  // does not hold.
  EXPECT_EQ(svc.max_in_flight(), 3);
}

TEST(Transcribe, NotAWavFailsInTheSplitter) {
  FakeService svc;
  Config cfg(local_engines(svc));
  // Bytes that are no WAV throw before anything is sent, instead of being taken for silence.
  EXPECT_THROW(transcribe("definitely not audio", cfg, "k"), WavError);
  EXPECT_TRUE(svc.received().empty());
}

// 200 s of speech (8000 Hz keeps the uploads small): pieces of 57.1, 57.1, 57.1 and 28.7 s, keyed "dict-0" … "dict-3".
class LongRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler looks at failing_ on each request, so a test can change it between runs without
    // registering anew. It is read while requests are being served and with no lock, so change it
    // only while no run is going on.
    svc_.on("POST", AVALON_PATH, [this](const test::Received& req, httplib::Response& res) {
      const std::string key = req.header("Idempotency-Key");
      // The last character of the key is the piece number, which holds for up to ten pieces:
      // dict-3 gives 3.
      const int piece = key.back() - '0';
      if (failing_.count(piece)) {
        res.status = 500;
        res.set_content("{\"error\": \"piece " + std::to_string(piece) + "\"}", "application/json");
      } else {
        // Piece 2 answers with nothing and the others with blanks around their text, so joining
        // has to trim and skip.
        res.set_content(piece == 2 ? R"({"text": ""})" : "{\"text\": \" текст" + std::to_string(piece) + " \"}",
                        "application/json");
      }
    });
  }

  std::string run(const RetryPause& pause) {
    Config cfg(local_engines(svc_, {{"engine", "avalon"}}));
    return transcribe(speech_wav(200.0, 8000), cfg, "k", std::string("dict"), pause);
  }

  std::map<std::string, int> attempts_per_key() const {
    std::map<std::string, int> out;
    for (const auto& r : svc_.received()) ++out[r.header("Idempotency-Key")];
    return out;
  }

  FakeService svc_;
  std::set<int> failing_;
};

TEST_F(LongRecording, PiecesGoUpInParallelAndJoinInOrder) {
  std::vector<double> pauses;
  EXPECT_EQ(run([&](double s) { pauses.push_back(s); }), "текст0 текст1 текст3");
  EXPECT_EQ(attempts_per_key(),
            (std::map<std::string, int>{{"dict-0", 1}, {"dict-1", 1}, {"dict-2", 1}, {"dict-3", 1}}));
  EXPECT_TRUE(pauses.empty());
  std::size_t total = 0;
  for (const auto& r : svc_.received()) total += parse_wav(r.files.at("file").content).info.frames;
  // The sum is 1,600,000 frames, so nothing is padded, and the joined samples below rule out an
  // overlap that hides a loss.
  EXPECT_EQ(total, 200u * 8000);
  std::map<std::string, std::string> by_key;  // "dict-0" … "dict-3" sort in piece order
  // Pieces arrive in any order because they are sent in parallel; the map puts them back.
  for (const auto& r : svc_.received()) by_key[r.header("Idempotency-Key")] = parse_wav(r.files.at("file").content).pcm;
  std::string joined;
  for (const auto& [piece_key, pcm] : by_key) joined += pcm;
  EXPECT_TRUE(joined == test::Signal(8000).seconds(2000, 200.0).pcm()) << "the pieces are the recording, in order";
}

TEST_F(LongRecording, FirstFailedPieceFailsTheCallAfterEveryPieceWasSent) {
  const struct {
    std::set<int> failing;
    std::map<std::string, int> attempts;
  } cases[] = {
      {{1}, {{"dict-0", 1}, {"dict-1", 3}, {"dict-2", 1}, {"dict-3", 1}}},
      {{3, 1}, {{"dict-0", 1}, {"dict-1", 3}, {"dict-2", 1}, {"dict-3", 3}}},
  };
  for (const auto& c : cases) {
    failing_ = c.failing;
    // The service outlives each case, so requests are counted from here on.
    const std::size_t before = svc_.received().size();
    std::mutex m;
    std::vector<double> pauses;
    try {
      run([&](double s) {
        // Failing pieces may retry on different threads at once, so the shared list needs the
        // lock.
        std::lock_guard lock(m);
        pauses.push_back(s);
      });
      ADD_FAILURE() << "no error";
    } catch (const UserError& e) {
      // The message counts from one, so dict-1 is piece 2. When 3 and 1 both fail, the earlier
      // piece is reported, whichever ended first.
      EXPECT_STREQ(e.what(), "шматок 2 не пройшов: HTTP 500");
    }
    std::map<std::string, int> attempts;
    const auto got = svc_.received();
    for (std::size_t i = before; i < got.size(); ++i) ++attempts[got[i].header("Idempotency-Key")];
    EXPECT_EQ(attempts, c.attempts);
    // Threads interleave freely, so only the sorted lists can be compared.
    std::sort(pauses.begin(), pauses.end());
    std::vector<double> expected;
    // Each failing piece asks for pauses of 2, 4 and 6; with two of them the sorted list is 2, 2,
    // 4, 4, 6, 6.
    for (std::size_t k = 0; k < c.failing.size(); ++k) expected.insert(expected.end(), {2, 4, 6});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pauses, expected);
  }
}

}  // namespace
}  // namespace dorlix

// A whole meeting on the rig's sound server: the real captures, the chunk pipeline against a
// loopback recogniser, the transcript file and the spools.
#include "audio/journal.h"
#include "core/config.h"
#include "meeting/captures.h"
#include "meeting/session.h"
#include "session_fixture.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "transcript/transcript_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;

// Uses the error_code overload, so a missing spool reads as 0 and fails the size check instead of
// throwing.
std::size_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

TEST(RigMeeting, BothSourcesBecomeLinesAndTheSpoolsHoldWhatWasPlayed) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test rig (PULSE_SERVER unset)";
  if (std::system("command -v sox >/dev/null && command -v paplay >/dev/null && command -v pacat >/dev/null") != 0)
    GTEST_SKIP() << "sox, paplay or pacat missing";
  test::TempDir dir;
  // Two utterances each: a loud second and a half, then a pause the chunker cuts at.
  const std::string mic_raw = (dir / "mic.raw").string();
  const std::string spk_wav = (dir / "spk.wav").string();
  // Each file is 1.5 s of tone and 1 s of silence, played twice, 5 s in all. This one is raw, with
  // no header, so pacat has to be given the same rate, channel count and sample format below.
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + mic_raw +
                         "' synth 1.5 sine 300 vol 0.5 pad 0 1 repeat 1")
                            .c_str()),
            0);
  ASSERT_EQ(
      std::system(("sox -n -r 48000 -c 2 -b 16 '" + spk_wav + "' synth 1.5 sine 500 vol 0.5 pad 0 1 repeat 1").c_str()),
      0);

  test::FakeService svc;
  // The source is told by the rate alone, so the system capture must run at something other than
  // 16000 Hz. The two replies share no words, so the echo removal of the default smart mode has
  // nothing to match between them.
  svc.on("POST", test::STT_PATH, [](const test::Received& got, httplib::Response& res) {
    const std::string& wav = got.files.at("file").content;
    const bool mic = test::wav_rate(wav) == 16000;
    res.set_content(mic ? R"({"text": "Я кажу своє слово тут."})" : R"({"text": "Колега відповідає мені щось."})",
                    "application/json");
  });
  Config cfg;
  cfg.set("groq_base_url", svc.url());
  cfg.set("language", "uk");

  // The mutex and lists are declared before the session and so outlive it; its callbacks write to
  // them from worker threads.
  std::mutex mutex;
  std::vector<test::Line> lines;
  std::vector<std::string> statuses;
  MeetingSession session(
      cfg, "gsk_test",
      [&](const std::string& role, const std::string& ts, const std::string& text) {
        std::lock_guard lock(mutex);
        lines.push_back({role, ts, text});
      },
      [&](const std::string& text) {
        std::lock_guard lock(mutex);
        statuses.push_back(text);
      },
      {}, dir / "transcripts", default_capture_factory());
  session.start();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(statuses.empty());
    // Only the start is compared, as the device name in the brackets depends on the sound server.
    EXPECT_EQ(statuses.back().rfind("Пишу мікрофон + систему (", 0), 0u) << statuses.back();
  }
  const auto has_thread = [](const std::string& name) {
    const auto names = test::thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Linux keeps 15 bytes of a thread name. "stt-Зустріч" takes 18, and the longest cut that does
  // not split a two-byte letter is "stt-Зустр" with 14.
  EXPECT_TRUE(test::wait_until([&] { return has_thread("stt-Я") && has_thread("stt-Зустр"); }, 5s));

  // Both players run at the same time, and std::system returns once its player has ended, so the
  // joins mark the end of playback.
  std::thread mic_play(
      [&] { std::system(("pacat -d micfeed --rate=16000 --channels=1 --format=s16le '" + mic_raw + "'").c_str()); });
  std::thread spk_play([&] { std::system(("paplay -d spk '" + spk_wav + "'").c_str()); });
  mic_play.join();
  spk_play.join();
  // Gives the last audio played time to reach the captures before they are stopped.
  std::this_thread::sleep_for(300ms);
  const std::filesystem::path transcript = session.stop();

  std::vector<test::Line> seen;
  {
    std::lock_guard lock(mutex);
    seen = lines;
  }
  const auto count = [&](const std::string& role) {
    return std::count_if(seen.begin(), seen.end(), [&](const test::Line& l) { return l.role == role; });
  };
  EXPECT_GE(count("Я"), 1);
  EXPECT_GE(count("Зустріч"), 1);
  for (const auto& l : seen) EXPECT_EQ(l.ts.size(), 8u) << l.text;

  // Every line shown is in the file, and the file reads back.
  const ParsedTranscript parsed = parse_transcript_md(test::read_file(transcript));
  EXPECT_EQ(parsed.title.rfind("Зустріч ", 0), 0u) << parsed.title;
  // A system note would break this equality, since such notes are shown in the window but not
  // written to the file.
  EXPECT_EQ(parsed.lines.size(), seen.size());
  for (const auto& l : parsed.lines) {
    EXPECT_TRUE(l.speaker == "Я" || l.speaker == "Зустріч") << l.speaker;
    EXPECT_FALSE(l.text.empty());
  }

  // The spools hold what was played: five seconds of each, within a block, at each rate.
  const std::string stem = transcript.stem().string();
  const auto mic_spool = transcript.parent_path() / (stem + ".mic.pcm.part");
  const auto sys_spool = transcript.parent_path() / (stem + ".system.pcm.part");
  EXPECT_EQ(read_journal_rate(mic_spool), 16000);
  const int sys_rate = read_journal_rate(sys_spool);
  EXPECT_GT(sys_rate, 0);
  // 5 s of 16-bit mono at 16000 Hz is 160000 bytes; with 320 samples allowed to be missing, at
  // least 159360 are needed.
  EXPECT_GE(file_size_or_zero(mic_spool), 5u * 16000 * 2 - 320 * 2);
  // The speaker file is stereo but the spool is reckoned as one channel. At 48000 Hz that is
  // 480000 bytes, less the 8192 allowed.
  EXPECT_GE(file_size_or_zero(sys_spool), 5u * static_cast<std::size_t>(sys_rate) * 2 - 2048 * 2 * 2);
}

}  // namespace
}  // namespace dorlix

// Both captures on the rig's sound server: a tone played into the speaker sink, a default output
// that changes or goes away mid-meeting, the virtual microphone, and a meeting killed outright.
#include "audio/journal.h"
#include "capture_doubles.h"
#include "meeting/captures.h"
#include "meeting/mic_capture.h"
#include "meeting/system_capture.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

// Handed to posix_spawn below, so the helper inherits this process's environment and with it the
// rig's PULSE_SERVER.
extern char** environ;

namespace dorlix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An idle null sink that was just loaded renders its first stretch at its longest latency
// (about 2 s) before it follows the latency a record stream on its monitor asks for.
constexpr auto FIRST_BLOCKS = 5000ms;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  // Asked once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

// Returns what the command prints, without trailing line breaks and spaces. A command that cannot
// run or prints nothing gives an empty string; the exit status is not reported.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The rate the server runs a monitor at now: an idle sink may have moved to its alternate rate
// for an earlier stream.
int monitor_rate(const std::string& source) {
  // The sixth field looks like "48000Hz", and atoi stops at the letters. A source that is not
  // listed gives 0.
  return std::atoi(run("pactl list sources short | awk '$2==\"" + source + "\" {print $6}'").c_str());
}

// Returns the RMS of the loudest window, so silence before and after the tone does not pull the
// level down. Windows do not overlap, an incomplete last one is left out, and audio shorter than
// one window gives 0.
double peak_rms(const std::string& pcm, std::size_t window_samples) {
  const std::size_t n = pcm.size() / 2;
  std::vector<std::int16_t> s(n);
  // Copies the bytes into real 16-bit samples; an odd byte at the end is left out, as n was
  // rounded down.
  std::memcpy(s.data(), pcm.data(), n * 2);
  double best = 0;
  for (std::size_t at = 0; at + window_samples <= n; at += window_samples) {
    double sum = 0;
    for (std::size_t i = at; i < at + window_samples; ++i) sum += double(s[i]) * s[i];
    best = std::max(best, std::sqrt(sum / window_samples));
  }
  return best;
}

// A second null sink made the default output for one test, and the rig's own put back after.
class ExtraSink {
 public:
  explicit ExtraSink(int rate, const std::string& name = "spk2", const std::string& description = "Spk2") {
    // pactl prints the index of the module it loaded, which unload() needs later. If loading fails
    // the string stays empty, and loaded() tells the test so.
    module_ = run("pactl load-module module-null-sink sink_name=" + name + " rate=" + std::to_string(rate) +
                  " sink_properties=device.description=" + description);
    std::system(("pactl set-default-sink " + name).c_str());
  }
  ~ExtraSink() {
    // The rig's sink becomes the default again before the extra one goes, so the server need not
    // choose a default itself.
    std::system("pactl set-default-sink spk");
    unload();
  }
  void unload() {
    if (!module_.empty()) std::system(("pactl unload-module " + module_ + " 2>/dev/null").c_str());
    // Emptied so that the destructor does not unload a second time after a test has called
    // unload() itself.
    module_.clear();
  }
  bool loaded() const { return !module_.empty(); }

 private:
  std::string module_;
};

class RigCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test rig (PULSE_SERVER unset)";
    if (std::system("command -v sox >/dev/null && command -v paplay >/dev/null && command -v pacat >/dev/null") != 0)
      GTEST_SKIP() << "sox, paplay or pacat missing";
  }

  SystemCaptureOptions options(double poll_s = SystemCapture::DEVICE_POLL_SECONDS) {
    SystemCaptureOptions o;
    o.device_poll_s = poll_s;
    // The captures are locals of the test body and are gone before the fixture's console is.
    o.console = console.sink();
    return o;
  }

  test::TempDir dir;
  test::ConsoleLines console;
};

TEST_F(RigCaptures, PlayedStereoToneIsSpooledMonoAtTheMonitorsRate) {
  const std::string wav = (dir / "tone.wav").string();
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 1 sine 440 vol 0.5").c_str()), 0);
  test::RecordingSink sink(48000);
  SystemCapture capture(sink, {}, {}, dir / "m.system.pcm.part", make_system_audio(), options());
  capture.start();
  // Asked only once the capture is running, since its stream can change the rate of an idle sink.
  const int rate = monitor_rate("spk.monitor");
  EXPECT_EQ(capture.sample_rate(), rate);
  EXPECT_EQ(sink.sample_rate(), rate);
  EXPECT_EQ(capture.device_name(), "Null Output");
  ASSERT_EQ(std::system(("paplay -d spk '" + wav + "'").c_str()), 0);
  // paplay is done when the sound has been played; the pause lets the last blocks come through the
  // monitor to the spool.
  std::this_thread::sleep_for(200ms);
  capture.stop();

  // Blocks of 2048 mono samples show that the stereo was mixed down and nothing was resampled.
  for (const auto& block : sink.blocks()) ASSERT_EQ(block.size(), 2048u);
  EXPECT_EQ(read_journal_rate(capture.spool_path()), rate);
  const std::string spooled = test::read_file(capture.spool_path());
  EXPECT_GE(spooled.size(), static_cast<std::size_t>(rate) * 2) << "at least the second of tone";
  // A sine at half of full scale has an RMS of about 11585.
  EXPECT_GT(peak_rms(spooled, static_cast<std::size_t>(rate) / 10), 9000.0);
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(RigCaptures, SwitchOfTheDefaultOutputIsFollowedAtTheFirstRate) {
  // The rig's spk may run at 48000 Hz by now, so the 44100 Hz device is one of the test's own.
  ExtraSink spk3(44100, "spk3", "Spk3");
  // Created after spk3, so this one is the default when the capture starts.
  ExtraSink spk2(48000);
  ASSERT_TRUE(spk2.loaded() && spk3.loaded());
  test::RecordingSink sink(16000);
  std::atomic<int> changes{0};
  std::string changed_to;
  std::mutex m;
  SystemCapture capture(
      sink, {},
      [&](const std::string& name) {
        std::lock_guard lock(m);
        changed_to = name;
        ++changes;
      },
      dir / "m.system.pcm.part", make_system_audio(), options());
  capture.start();
  EXPECT_EQ(capture.sample_rate(), 48000);
  EXPECT_EQ(capture.device_name(), "Spk2");
  // Makes sure the first device has delivered audio before the switch, so there are blocks from
  // both sides to compare.
  ASSERT_TRUE(wait_until([&] { return !sink.blocks().empty(); }, FIRST_BLOCKS));

  const auto switched_at = Clock::now();
  ASSERT_EQ(std::system("pactl set-default-sink spk3"), 0);
  ASSERT_TRUE(wait_until([&] { return changes > 0; }, 4000ms));
  EXPECT_LT(Clock::now() - switched_at, 2500ms) << "within one watchdog round";
  // Marks where the new device's blocks begin; the two loops below split at this index.
  const std::size_t before = sink.blocks().size();
  // The new monitor is a fresh stream on an idle sink: its first blocks take as long as any.
  ASSERT_TRUE(wait_until([&] { return sink.blocks().size() >= before + 3; }, FIRST_BLOCKS));
  capture.stop();

  EXPECT_EQ(changed_to, "Spk3");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"[i] Пристрій виводу змінився: Spk2 → Spk3"});
  const auto blocks = sink.blocks();
  for (std::size_t k = 0; k < before; ++k) ASSERT_EQ(blocks[k].size(), 2048u);
  // The new device runs at 44100 Hz, and its blocks of 2048 samples are resampled to the meeting's
  // 48000 Hz: 2048 * 48000 / 44100 is 2229.
  for (std::size_t k = before; k < blocks.size(); ++k) ASSERT_EQ(blocks[k].size(), 2229u);
  // The spool has one rate for the whole meeting, the one it started with.
  EXPECT_EQ(read_journal_rate(capture.spool_path()), 48000);
}

TEST_F(RigCaptures, UnloadedSinkIsLeftForTheNewDefaultAndAudioIsKept) {
  ExtraSink spk2(48000);
  test::RecordingSink sink(16000);
  // Polls every 0.1 s in place of the default period, so the loss is noticed quickly.
  SystemCapture capture(sink, {}, {}, dir / "m.system.pcm.part", make_system_audio(), options(0.1));
  capture.start();
  ASSERT_TRUE(wait_until([&] { return sink.blocks().size() >= 5; }, FIRST_BLOCKS));
  spk2.unload();
  // Only the beginning of the line is compared, because the server picks the next default when the
  // sink goes.
  ASSERT_TRUE(wait_until([&] { return console.count_starting("[i] Пристрій виводу змінився: Spk2 → ") == 1; }, 3000ms));
  const std::size_t after_switch = sink.blocks().size();
  ASSERT_TRUE(wait_until([&] { return sink.blocks().size() > after_switch; }, 2000ms)) << "recording goes on";
  const auto t0 = Clock::now();
  capture.stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  // Two bytes for each sample the sink was fed: spool and sink hold the same amount of audio
  // across the change of device.
  EXPECT_EQ(test::read_file(capture.spool_path()).size(), sink.joined().size() * 2);
}

TEST_F(RigCaptures, ServerKilledMidMeetingIsSaidAndStopStillWorks) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio missing";
  // A server of the test's own, so that killing it leaves the rig's server running for the other
  // tests.
  test::PrivatePulse server;
  ASSERT_TRUE(server.ready()) << server.log();
  test::RecordingSink sink(48000);
  SystemCapture capture(sink, {}, {}, dir / "m.system.pcm.part", make_system_audio(server.server()), options(0.1));
  capture.start();
  EXPECT_EQ(capture.sample_rate(), 16000);
  ASSERT_TRUE(wait_until([&] { return sink.blocks().size() >= 3; }, FIRST_BLOCKS));
  server.kill();
  ASSERT_TRUE(wait_until([&] { return console.count_starting("[!] Сторож системного звуку: ") >= 1; }, 3000ms));
  // About five more polling rounds, enough for a repeated message to show up.
  std::this_thread::sleep_for(500ms);
  // A loaded machine may see the loss change its reason (the stream fails, then the connection is
  // refused); each reason is said once, not every round.
  std::vector<std::string> said;
  for (const std::string& line : console.lines()) {
    if (line.rfind("[!] Сторож системного звуку: ", 0) == 0) said.push_back(line);
  }
  // A set drops duplicates, so equal sizes mean that no line was said twice.
  EXPECT_EQ(std::set<std::string>(said.begin(), said.end()).size(), said.size()) << "said once, not every round";
  const auto t0 = Clock::now();
  capture.stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  const std::string spooled = test::read_file(capture.spool_path());
  // The three blocks seen before the kill, 12,288 bytes, must still be on disk.
  EXPECT_GE(spooled.size(), 3u * 2048 * 2);
  EXPECT_EQ(spooled.size(), sink.joined().size() * 2);
}

TEST_F(RigCaptures, MicrophoneHearsWhatIsPlayedIntoTheVirtualMicrophone) {
  const std::string raw = (dir / "tone.raw").string();
  ASSERT_EQ(std::system(
                ("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw + "' synth 1 sine 440 vol 0.5").c_str()),
            0);
  test::RecordingSink sink(16000);
  MicCapture capture(sink, 16000, dir / "m.mic.pcm.part");
  capture.start();
  ASSERT_EQ(std::system(("pacat -d micfeed --rate=16000 --channels=1 --format=s16le '" + raw + "'").c_str()), 0);
  std::this_thread::sleep_for(200ms);
  capture.stop();
  const std::string spooled = test::read_file(capture.spool_path());
  EXPECT_EQ(spooled.size(), sink.joined().size() * 2);
  EXPECT_GE(spooled.size(), 16000u * 2);
  EXPECT_GT(peak_rms(spooled, 1600), 9000.0);
  EXPECT_EQ(read_journal_rate(capture.spool_path()), 16000);
}

TEST_F(RigCaptures, KilledMeetingLeavesSpoolsThatStartUpTurnsIntoRecordings) {
  std::string helper = CAPTURE_HELPER;
  std::string folder = dir.path().string();
  // posix_spawn wants mutable pointers ending in a null one. They point into helper and folder,
  // which have to stay unchanged until the call.
  std::vector<char*> argv = {helper.data(), folder.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const auto mic = dir / "meeting_kill.mic.pcm.part";
  const auto sys = dir / "meeting_kill.system.pcm.part";
  // The error codes keep file_size from throwing while the helper has not created its spools yet.
  const auto recording = [&] {
    std::error_code ec1, ec2;
    const auto mic_bytes = std::filesystem::file_size(mic, ec1);
    const auto sys_bytes = std::filesystem::file_size(sys, ec2);
    return !ec1 && !ec2 && mic_bytes > 0 && sys_bytes > 0;
  };
  // Timed from the first audio on disk: starting the helper is not the captures' business.
  const bool started = wait_until(recording, 10000ms);
  // Ten seconds of recording against the eight asked for below leave room for a slow start of the
  // streams.
  std::this_thread::sleep_for(10s);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the helper has been killed and waited for, so a failed start leaves no
  // process behind.
  ASSERT_TRUE(started);

  // Read before the recovery, which removes the file that holds the rate.
  const int sys_rate = read_journal_rate(sys);
  EXPECT_EQ(sys_rate, monitor_rate("spk.monitor"));
  // Eight seconds at 16000 samples and two bytes each, or 256,000 bytes.
  EXPECT_GE(std::filesystem::file_size(mic), 8u * 16000 * 2);
  EXPECT_GE(std::filesystem::file_size(sys), 8u * sys_rate * 2);

  // Does what start-up does with spools left behind: each becomes a WAV named after it, the
  // microphone's first.
  const auto wavs = recover_meeting_spools(dir.path());
  ASSERT_EQ(wavs.size(), 2u);
  EXPECT_EQ(wavs[0].filename(), "meeting_kill.mic_recovered.wav");
  EXPECT_EQ(wavs[1].filename(), "meeting_kill.system_recovered.wav");
  for (const auto& wav : wavs) EXPECT_GT(std::filesystem::file_size(wav), 8u * 16000 * 2);
  // The spool and its rate file are gone once the WAV exists, so the same audio is not recovered
  // twice.
  EXPECT_FALSE(std::filesystem::exists(mic));
  EXPECT_FALSE(std::filesystem::exists(journal_meta_path(sys)));
}

}  // namespace
}  // namespace dorlix

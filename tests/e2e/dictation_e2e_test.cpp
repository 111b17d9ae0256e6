/*
 * Drives a real dorlix process with synthetic key presses, plays speech into a virtual microphone
 * and lets a fake HTTP service answer, then checks the target field, a terminal, the clipboard,
 * the log and the history index. A test writes config.json before it starts the program, and
 * restarts reuse the same data folder, which is how a recording cut off by SIGKILL can be found
 * again. The target field belongs to the test process, so the pauses around key presses go through
 * pump_for, which keeps Qt's event loop running.
 */
#include "core/json.h"
#include "e2e_fixture.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QStandardPaths>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace dorlix;
using namespace dorlix::test;

namespace {

// Plays into the virtual microphone in the background; returns at once.
QProcess* play_into_microphone(const std::string& raw) {
  // The caller owns the process and has to keep it alive while the sound plays: destroying a
  // running QProcess kills it. Unlike speak(), this lets a test act in the middle of the speech.
  auto* p = new QProcess();
  // The rate, channel count and sample format must match what speech_raw() has sox write, as a raw
  // file carries no header to tell them.
  p->start("pacat", {"-d", "micfeed", "--rate=16000", "--channels=1", "--format=s16le", QString::fromStdString(raw)});
  p->waitForStarted(5000);
  return p;
}

// Returns once xdotool has ended, so key events go out in the order of the calls. The exit code is
// dropped, and a failed key press shows up only in a later check.
void xdotool(const QStringList& args) { exit_code_of("xdotool", args); }

// Wall-clock time and not a steady clock, because the result is compared with file timestamps.
double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When a journal was created, in wall-clock seconds: its birth time, or where the file system
// keeps none, the write of its companion, made just before it.
double created_at(const std::filesystem::path& journal) {
  struct statx st {};
  // A successful statx does not mean that the birth time is known; the bit in stx_mask says
  // whether the file system supplied it. Seconds and nanoseconds are joined: 100 s and 500000000
  // ns give 100.5.
  if (statx(AT_FDCWD, journal.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME) &&
      st.stx_btime.tv_sec > 0)
    return static_cast<double>(st.stx_btime.tv_sec) + st.stx_btime.tv_nsec / 1e9;
  struct stat meta {};
  // 0.0 stands for "no time found", which the caller rejects with ASSERT_GT.
  if (::stat((journal.string() + ".meta").c_str(), &meta) != 0) return 0.0;
  return static_cast<double>(meta.st_mtim.tv_sec) + meta.st_mtim.tv_nsec / 1e9;
}

// One test may start several dorlix processes one after another on the same data folder. They stay
// in `processes` until TearDown, even those already killed.
class DictationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "needs the rig (scripts/rig-up): display and microphone";
    groq.on("POST", "/openai/v1/audio/transcriptions", [this](const Received& r, httplib::Response& res) {
      ++requests;
      // Size of the latest upload, or 0 when the request had no "file" part, so a request without
      // audio fails the size checks.
      audio_bytes = r.files.count("file") ? r.files.at("file").content.size() : 0;
      res.set_content(R"({"text": "Hello from the microphone."})", "application/json");
    });
    field.setWindowTitle("dorlix-e2e-target");
    field.resize(600, 40);
    field.show();
    field.activateWindow();
    field.setFocus();
    // Without a window manager the X input focus has to be given explicitly.
    XSetInputFocus(display(), field.winId(), RevertToParent, CurrentTime);
    XFlush(display());
    pump_for(300);
  }

  void TearDown() override {
    // Destroying each RunningDorlix kills its process, so none of them goes on into the next test.
    processes.clear();
    if (xdisplay_) XCloseDisplay(xdisplay_);
  }

  // Opened at first use and then shared by the focus and keyboard-group calls of the test;
  // TearDown closes it.
  Display* display() {
    if (!xdisplay_) xdisplay_ = XOpenDisplay(nullptr);
    return xdisplay_;
  }

  void write_config(Json extra = Json::object()) {
    Json cfg = {{"groq_api_key", "gsk_e2e"},
                {"groq_base_url", groq.url()},
                {"startup_notice", false},
                {"auto_update_check", false},
                {"call_detect_enabled", false}};
    // An extra key replaces the default as a whole, with no merging of nested values. This is how
    // one test swaps groq_base_url for a port that refuses connections.
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    write_file(data / "config.json", cfg.dump(2));
  }

  RunningDorlix& start_dorlix() {
    // The vector holds pointers, so a reference returned earlier stays valid when a later start
    // makes the vector grow.
    processes.push_back(std::make_unique<RunningDorlix>(data.path()));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // a reference.
    EXPECT_TRUE(processes.back()->ready()) << processes.back()->log();
    return *processes.back();
  }

  // Reads the file anew on each call, so polling sees fresh records. Before the first dictation
  // there is no file, the stream fails to open and the result is empty.
  std::vector<Json> index() {
    std::vector<Json> out;
    std::ifstream in(data / "dictations/index.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

  TempDir data;
  TempDir media;
  FakeService groq;
  std::atomic<int> requests{0};
  std::atomic<std::size_t> audio_bytes{0};
  QLineEdit field;
  std::vector<std::unique_ptr<RunningDorlix>> processes;
  Display* xdisplay_ = nullptr;
};

}  // namespace

TEST_F(DictationEndToEnd, HoldSpeakReleasePastesIntoTheFocusedField) {
  for (bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "with overlay" : "without overlay");
    // Without this the text from the first pass would satisfy the wait of the second at once.
    field.clear();
    write_config({{"show_overlay", overlay}});
    RunningDorlix& app = start_dorlix();
    const std::string raw = speech_raw(media.path());
    xdotool({"keydown", "F8"});
    pump_for(1200);  // the first block of a freshly opened stream arrives late on the rig
    std::unique_ptr<QProcess> speaker(play_into_microphone(raw));
    speaker->waitForFinished(15000);
    // Gives the end of the speech time to pass through the virtual microphone before the release
    // ends the recording.
    pump_for(300);
    xdotool({"keyup", "F8"});
    ASSERT_TRUE(wait_for([&] { return field.text() == "Hello from the microphone."; }, 20000))
        << "field: " << field.text().toStdString() << "\n"
        << read_file(data / "dorlix.log");
    // At 16 kHz, one channel and 2 bytes a sample, 16000 bytes are half a second of plain audio,
    // so an almost empty upload does not pass.
    EXPECT_GT(audio_bytes.load(), 16000u);
    auto records = index();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["status"], "ok");
    EXPECT_EQ(records.back()["text"], "Hello from the microphone.");
    // Both passes use the same singleton port and runtime folder, so the first program has to be
    // gone before the second starts.
    app.kill();
  }
}

TEST_F(DictationEndToEnd, DoubleTapRecordsHandsFreeUntilTheNextPress) {
  write_config();
  start_dorlix();
  const std::string raw = speech_raw(media.path());
  // Each tap holds the key for 80 ms, and the second press follows about 120 ms after the first
  // release. Longer pauses could turn the taps into two separate presses.
  for (int tap = 0; tap < 2; ++tap) {
    xdotool({"keydown", "F8"});
    pump_for(80);
    xdotool({"keyup", "F8"});
    pump_for(120);
  }
  pump_for(1200);
  // The key is already up here, so speech that reaches the service shows that the recording went
  // on without it.
  std::unique_ptr<QProcess> speaker(play_into_microphone(raw));
  speaker->waitForFinished(15000);
  pump_for(300);
  EXPECT_EQ(requests.load(), 0) << "nothing is sent while the hands-free recording runs";
  // A single press ends the hands-free recording; only after it may the request go out.
  xdotool({"keydown", "F8"});
  pump_for(80);
  xdotool({"keyup", "F8"});
  ASSERT_TRUE(wait_for([&] { return field.text() == "Hello from the microphone."; }, 20000))
      << read_file(data / "dorlix.log");
  EXPECT_GT(audio_bytes.load(), 16000u);
}

TEST_F(DictationEndToEnd, EscDropsTheRecording) {
  write_config();
  start_dorlix();
  xdotool({"keydown", "F8"});
  pump_for(1500);
  // Escape comes while F8 is still held. The release that follows must not send the recording it
  // would otherwise have finished.
  xdotool({"key", "Escape"});
  pump_for(200);
  xdotool({"keyup", "F8"});
  pump_for(2000);
  EXPECT_EQ(requests.load(), 0);
  EXPECT_TRUE(index().empty());
  // No request and an empty history would also be seen if no recording had ever started. The log
  // line proves that one ran and was cancelled.
  EXPECT_NE(read_file(data / "dorlix.log").find("запис скасовано користувачем"), std::string::npos);
}

TEST_F(DictationEndToEnd, KilledHandsFreeRecordingIsRecoveredAtTheNextStart) {
  write_config();
  RunningDorlix& first = start_dorlix();
  const std::string raw = speech_raw(media.path());
  // Double tap: a short tap, then a press within the window starts a hands-free recording.
  xdotool({"keydown", "F8"});
  pump_for(80);
  xdotool({"keyup", "F8"});
  pump_for(120);
  xdotool({"keydown", "F8"});
  pump_for(80);
  xdotool({"keyup", "F8"});
  pump_for(1200);
  std::unique_ptr<QProcess> speaker(play_into_microphone(raw));
  pump_for(7000);
  ::kill(static_cast<pid_t>(first.process().processId()), SIGKILL);
  // SIGKILL cannot be handled, so the program gets no chance to close the recording, and the disk
  // holds just what was written before. The wait makes sure the process has ended before another
  // one starts on the same folder.
  first.process().waitForFinished(5000);
  speaker->waitForFinished(15000);

  // Proves that the kill struck during a recording; without a journal the restart below would have
  // nothing to recover.
  bool journal = false;
  for (auto& e : std::filesystem::directory_iterator(data / "dictations")) {
    if (e.path().string().ends_with(".pcm.part")) journal = true;
  }
  ASSERT_TRUE(journal) << read_file(data / "dorlix.log");

  start_dorlix();
  ASSERT_TRUE(wait_for(
      [&] {
        auto records = index();
        // The new process may not have written a record yet, so an empty index means "keep
        // waiting".
        return !records.empty() && records.back()["status"] == "ok";
      },
      20000))
      << read_file(data / "dorlix.log");
  EXPECT_EQ(index().back()["text"], "Hello from the microphone.");
  EXPECT_TRUE(wait_for([&] { return QApplication::clipboard()->text() == "Hello from the microphone."; }, 5000));
  EXPECT_NE(read_file(data / "dorlix.log").find("відновлено 1 перерваних запис(ів)"), std::string::npos);
  EXPECT_TRUE(field.text().isEmpty()) << "a recovered text is never pasted";
}

// SIGKILL at random moments of hands-free recordings: each journal holds the audio up to the kill,
// and the next start puts it into the history. Every dorlix after the first recovers the previous
// one's journal and then makes the next recording, its first, so one without pre-roll: the
// journal's creation is where its audio begins.
TEST_F(DictationEndToEnd, JournalOfARecordingKilledAtARandomMomentHoldsItUpToTheKillAndIsRecovered) {
  // The virtual microphone is the monitor of an idle null sink, which runs in 2 s blocks: a stream
  // opened on it hears nothing until the next one. A listener of our own keeps it at a short
  // latency, so a recording hears from its first moment, as on a real microphone. It is awake
  // once it hears something itself.
  QProcess keeper;
  keeper.start("parec", {"-d", "vmic", "--latency-msec=20", "--rate=16000", "--channels=1", "--format=s16le", "--raw"});
  ASSERT_TRUE(wait_for([&] { return keeper.bytesAvailable() > 0; }, 5000));
  write_config();
  // The seed is printed with each failure through SCOPED_TRACE, so the kill times drawn in a
  // failed run can be drawn again.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> recording_for(3.0, 9.0);
  // A pointer, because each trial moves on to the process that recovered the previous journal.
  RunningDorlix* app = &start_dorlix();
  for (int trial = 1; trial <= 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed));
    for (int tap = 0; tap < 2; ++tap) {
      xdotool({"keydown", "F8"});
      pump_for(80);
      xdotool({"keyup", "F8"});
      pump_for(120);
    }
    // Starts empty in each trial. The previous journal must be gone by then, as the end of the
    // loop checks, so the one found belongs to the present recording.
    std::filesystem::path journal;
    ASSERT_TRUE(wait_for(
        [&] {
          // The folder may not exist yet or may change during the walk. The error_code overloads
          // end the walk instead of throwing, and the next poll tries again.
          std::error_code ec;
          for (std::filesystem::directory_iterator it(data / "dictations", ec), end; !ec && it != end;
               it.increment(ec)) {
            if (it->path().string().ends_with(".pcm.part")) journal = it->path();
          }
          return !journal.empty();
        },
        10000))
        << read_file(data / "dorlix.log");
    const double created = created_at(journal);
    ASSERT_GT(created, 0.0);
    const double kill_at = created + recording_for(random);
    while (wall_clock_now() < kill_at - 0.05) pump_for(20);
    // The loop above stops about 50 ms early and this sleep covers the rest, which hits the chosen
    // moment more closely than 20 ms steps. The max() turns a moment already past into no sleep.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, kill_at - wall_clock_now())));
    const double killed = wall_clock_now();
    ::kill(static_cast<pid_t>(app->process().processId()), SIGKILL);
    app->process().waitForFinished(5000);

    const std::uintmax_t bytes = std::filesystem::file_size(journal);
    const double recording_s = killed - created;
    // Two bytes make a sample and 16000 samples a second: 160000 bytes give 5.0 s. An odd last
    // byte, from a write cut in half, is dropped by the integer division.
    const double journal_s = static_cast<double>(bytes / 2) / 16000.0;
    // At most a quarter of a second before the kill may be missing from the journal.
    EXPECT_LE(recording_s - journal_s, 0.25) << recording_s << " s recorded, " << journal_s << " s in the journal";
    EXPECT_LE(journal_s, recording_s + 1.0) << "no audio written twice";

    // Counted before the restart, since records of earlier trials stay in the index and only a new
    // one says anything about this journal.
    const std::size_t known = index().size();
    app = &start_dorlix();
    Json record;
    ASSERT_TRUE(wait_for(
        [&] {
          const auto records = index();
          if (records.size() <= known) return false;
          record = records.back();
          const std::string status = record.value("status", "");
          // Both values are passing states. The record is checked only after it has left them,
          // whatever its final status is.
          return status != "recovered" && status != "pending";
        },
        20000))
        << read_file(data / "dorlix.log");
    // A record without a duration reads as -1 and fails here.
    EXPECT_NEAR(record.value("duration", -1.0), journal_s, 0.006);
    const std::filesystem::path wav = record.value("file", "");
    ASSERT_TRUE(std::filesystem::exists(wav));
    // With 160001 bytes in the journal the expected size is 44 + 160000: the half sample is left
    // out.
    EXPECT_EQ(std::filesystem::file_size(wav), 44 + bytes / 2 * 2) << "the canonical header and every whole sample";
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
  keeper.kill();
  keeper.waitForFinished(3000);
}

// A terminal takes Ctrl+Shift+V: with Ctrl+V the shell would read nothing, and the submitted
// Enter would end an empty line. The Ukrainian group locked must not change that.
TEST_F(DictationEndToEnd, AutoSubmitIntoATerminalRunsTheLine) {
  if (QStandardPaths::findExecutable("st").isEmpty()) GTEST_SKIP() << "needs st (package stterm)";
  // The second pass loads two groups, and group 1, the Ukrainian one, is locked further down.
  for (const char* layout : {"us", "us,ua"}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(exit_code_of("setxkbmap", {"-layout", layout}), 0);
    write_config({{"auto_submit", true}});
    RunningDorlix& app = start_dorlix();

    QProcess terminal;
    // The shell writes out.txt into its working folder, which is where the test reads it.
    terminal.setWorkingDirectory(QString::fromStdString(media.path().string()));
    // The shell reads a single line, saves it and exits, which closes the terminal. So the end of
    // the process is the sign that Enter arrived. `IFS=` and `-r` keep spaces and backslashes as
    // they were typed.
    terminal.start("st", {"-e", "sh", "-c", "IFS= read -r line; printf %s \"$line\" > out.txt"});
    ASSERT_TRUE(terminal.waitForStarted(5000));
    QString window;
    // The window appears some time after the process has started, so the search by process id is
    // repeated until it gives one.
    ASSERT_TRUE(wait_for(
        [&] {
          QProcess search;
          search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(terminal.processId())});
          search.waitForFinished(3000);
          window = QString::fromUtf8(search.readAllStandardOutput()).split('\n').first().trimmed();
          return !window.isEmpty();
        },
        10000));
    xdotool({"windowfocus", "--sync", window});
    XkbLockGroup(display(), XkbUseCoreKbd, std::string(layout) == "us" ? 0 : 1);
    // Waits until the X server has handled the group change, so the key press below already meets
    // the new layout.
    XSync(display(), False);

    const std::string raw = speech_raw(media.path());
    xdotool({"keydown", "F8"});
    pump_for(1200);
    std::unique_ptr<QProcess> speaker(play_into_microphone(raw));
    speaker->waitForFinished(15000);
    pump_for(300);
    xdotool({"keyup", "F8"});
    // Kept in a variable and asserted only after the clean-up: an ASSERT here would leave the test
    // and the changed keyboard layout behind.
    const bool ran = wait_for([&] { return terminal.state() == QProcess::NotRunning; }, 20000);

    XkbLockGroup(display(), XkbUseCoreKbd, 0);
    XSync(display(), False);
    exit_code_of("setxkbmap", {"-layout", "us"});
    if (!ran) {
      terminal.kill();
      terminal.waitForFinished(3000);
    }
    ASSERT_TRUE(ran) << "the shell never got its line\n" << read_file(data / "dorlix.log");
    // The hotkey is not grabbed, so the terminal also gets F8 and its auto-repeat, as escapes.
    std::string line = read_file(media / "out.txt");
    // The escape sequence is 5 bytes long: ESC, [, 1, 9 and ~. Each one is cut out, and the search
    // starts again from the beginning until none is left.
    for (auto at = line.find("\x1b[19~"); at != std::string::npos; at = line.find("\x1b[19~")) line.erase(at, 5);
    EXPECT_EQ(line, "Hello from the microphone.");
    EXPECT_NE(read_file(data / "dorlix.log").find("st-256color (terminal: ctrl+shift+v)"), std::string::npos);
    // Removed so that the next pass cannot read this pass's line.
    std::filesystem::remove(media / "out.txt");
    app.kill();
  }
}

// Three dictations while the speech service refuses connections, then it answers 503 once, then
// it answers: each arrives by itself, in order, only on the clipboard. The rig has no
// NetworkManager, so no QNetworkInformation back-end loads and the program's own probe of the
// service (every 30 s) is what notices it is back.
TEST_F(DictationEndToEnd, DictationsMadeWhileTheServiceIsDownArriveByThemselvesWhenItIsBack) {
  // The same port is used again for `back` below, so the service returns at the address dorlix
  // already has, with no new config or restart.
  const int port = FakeService::refused_port();
  write_config({{"groq_base_url", "http://127.0.0.1:" + std::to_string(port)}});
  RunningDorlix& app = start_dorlix();
  EXPECT_TRUE(app.log_has("автоповтор перевіряє сервіс кожні 30 с", 1000)) << app.log();
  const std::string raw = speech_raw(media.path());
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    xdotool({"keydown", "F8"});
    pump_for(1200);
    std::unique_ptr<QProcess> speaker(play_into_microphone(raw));
    speaker->waitForFinished(15000);
    pump_for(300);
    xdotool({"keyup", "F8"});
    ASSERT_TRUE(wait_for(
        [&] {
          auto records = index();
          // Each dictation must have failed before the next begins, which fixes the order of the
          // three records.
          return records.size() == i && records.back()["status"] == "failed";
        },
        20000))
        << app.log();
    // Marks the record for the automatic retry; after the success the mark must be gone again.
    EXPECT_TRUE(index().back().contains("auto_retry"));
  }

  const std::vector<std::string> texts = {"First words.", "Second words.", "Third words."};
  std::atomic<int> answered{0};
  FakeService back(port);
  back.on("POST", "/openai/v1/audio/transcriptions", [&](const Received&, httplib::Response& res) {
    // The first request (n = 0) gets the 503, then n = 1, 2 and 3 get texts 0, 1 and 2. The min()
    // keeps a surplus request within the list, and the count checked at the end reveals it.
    const int n = answered++;
    if (n == 0) {
      res.status = 503;
      res.set_content(R"({"error": {"message": "over capacity"}})", "application/json");
      return;
    }
    res.set_content(Json{{"text", texts[std::min<std::size_t>(n - 1, 2)]}}.dump(), "application/json");
  });
  // A probe comes every 30 s, so a minute leaves room for one that has just been missed and for
  // the retry after the 503.
  ASSERT_TRUE(wait_for(
      [&] {
        auto records = index();
        return std::all_of(records.begin(), records.end(), [](const Json& r) { return r["status"] == "ok"; });
      },
      60000))
      << "not all ok within a minute of the service's return\n"
      << app.log();

  const auto records = index();
  ASSERT_EQ(records.size(), 3u);
  const std::string log = app.log();
  std::size_t toasts = 0;
  for (auto at = log.find("toast: Надиктоване о "); at != std::string::npos;
       at = log.find("toast: Надиктоване о ", at + 1)) {
    ++toasts;
  }
  EXPECT_EQ(toasts, 3u) << log;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string id = records[i]["id"].get<std::string>();
    EXPECT_EQ(records[i]["text"], texts[i]) << "in the order of their ids";
    EXPECT_FALSE(records[i].contains("auto_retry"));
    const auto done = log.find("автоповтор: запис " + id + " розпізнано");
    ASSERT_NE(done, std::string::npos) << id;
    // Positions in the log stand for time: each success line has to come after that of the
    // previous record.
    EXPECT_GT(done, previous) << "one at a time, oldest first";
    previous = done;
    // Hour and minute are cut from the id at offsets 11 and 14: with 13 and 45 there the time is
    // "13:45".
    const std::string time = id.substr(11, 2) + ":" + id.substr(14, 2);
    EXPECT_NE(log.find("toast: Надиктоване о " + time + " розпізнано й скопійовано"), std::string::npos) << time;
  }
  // One 503 and three texts: no recording was sent more often than needed.
  EXPECT_EQ(answered.load(), 4);
  // The texts replace each other on the clipboard, so the last one remains.
  EXPECT_TRUE(wait_for([&] { return QApplication::clipboard()->text() == "Third words."; }, 5000))
      << QApplication::clipboard()->text().toStdString();
  pump_for(300);
  EXPECT_TRUE(field.text().isEmpty()) << "nothing is pasted: " << field.text().toStdString();
}

/*
 * Checks play_dictation_audio at its two ends: real sound for a WAV, and a call to the desktop's
 * opener for a file that isn't one. The first test records the monitor of the output device while
 * a tone plays and measures its loudness with sox. The second reads the calls noted by a fake
 * xdg-open.
 */
#include "history/history_window.h"

#include "audio/wav.h"
#include "support/fake_xdg_open.h"
#include "support/temp_dir.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using dorlix::test::TempDir;

namespace {

// A second of a 440 Hz tone at 16 kHz.
std::string tone_wav() {
  std::string pcm;
  for (int i = 0; i < 16000; ++i) {
    // A peak of 8000 out of 32767 gives an RMS near 0.17, far above the 0.01 the test asks for.
    const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    // WAV samples are little-endian, so the low byte goes first.
    pcm.push_back(static_cast<char>(sample & 0xff));
    pcm.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  return dorlix::write_wav(pcm, 16000);
}

// sox prints its statistics on stderr. If sox fails or the line is absent, the result is -1, which
// can't pass the loudness check.
double rms_of(const std::string& wav_path) {
  QProcess sox;
  sox.start("sox", {QString::fromStdString(wav_path), "-n", "stat"});
  sox.waitForFinished(10000);
  const QString out = QString::fromUtf8(sox.readAllStandardError());
  for (const QString& line : out.split('\n'))
    if (line.startsWith("RMS     amplitude:")) return line.section(':', 1).trimmed().toDouble();
  return -1;
}

}  // namespace

TEST(HistoryPlay, IsHeardOnTheSpeaker) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the rig's PulseAudio (PULSE_SERVER)";
  if (QStandardPaths::findExecutable("parecord").isEmpty() || QStandardPaths::findExecutable("sox").isEmpty())
    GTEST_SKIP() << "needs parecord and sox";
  TempDir dir;
  const auto wav = dir / "d.wav";
  std::ofstream(wav, std::ios::binary) << tone_wav();
  const auto heard = dir / "heard.wav";
  QProcess record;
  record.start("parecord", {"-d", "spk.monitor", "--file-format=wav", QString::fromStdString(heard.string())});
  ASSERT_TRUE(record.waitForStarted(3000));
  // A started process is not yet a connected recorder; without this pause the beginning of the
  // tone could be missed.
  QTest::qWait(300);
  dorlix::play_dictation_audio(wav.string());
  // Opening the output device can take seconds on a busy machine; the tone lasts one.
  QTest::qWait(5000);
  record.terminate();
  // sox must not read the file until the recorder has ended and finished writing it.
  record.waitForFinished(3000);
  EXPECT_GT(rms_of(heard.string()), 0.01);
}

TEST(HistoryPlay, NotAWavFallsBackToTheDesktopHandler) {
  auto& xdg = dorlix::test::FakeXdgOpen::instance();
  // The fake is shared by the whole process, so calls left by earlier tests are cleared first.
  xdg.clear();
  TempDir dir;
  const auto bogus = dir / "broken.wav";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // playback looks at it. The name ends in .wav, so the content has to decide.
  std::ofstream(bogus) << "not a wav at all";
  dorlix::play_dictation_audio(bogus.string());
  ASSERT_TRUE(xdg.wait_for_calls(1));
  EXPECT_NE(xdg.calls().front().find("broken.wav"), std::string::npos);
}

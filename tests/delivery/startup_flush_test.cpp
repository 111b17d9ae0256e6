#include "delivery/webhook.h"
#include "delivery_fixture.h"
#include "support/dorlix_process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

namespace dorlix {
namespace {

using test::TempDir;
using test::TlsReceiver;

TEST(StartupFlush, DorlixDeliversAQueuedMeetingAboutThirtySecondsAfterItStarts) {
  if (!std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "needs the sound rig (scripts/rig-up): start-up checks the microphone";
  TempDir data;
  TlsReceiver receiver;
  test::write_file(
      data / "config.json",
      dump_json(Json{{"webhook_url", receiver.url()}, {"show_overlay", false}, {"auto_update_check", false}}));
  const Json payload =
      build_webhook_payload("# Вчорашня\nтекст\n", "/t/meeting_x.md", "queued-1", std::chrono::system_clock::now());
  std::filesystem::create_directories(_webhook_queue_dir(data.path()));
  test::write_file(_webhook_queue_dir(data.path()) / "queued-1.json", dump_json_spaced(payload));

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("GROQ_API_KEY", "gsk_startup_flush_test");
  test::DorlixProcesses processes(DORLIX_EXE, data.path());
  QProcess& dorlix = *processes.launch({.env = env, .channels = QProcess::MergedChannels});
  ASSERT_TRUE(dorlix.waitForStarted(5000));
  QElapsedTimer timer;
  timer.start();

  const bool got = receiver.wait_for_requests(1, std::chrono::seconds(90));
  const qint64 after_ms = timer.elapsed();
  bool removed = false;
  while (got && timer.elapsed() < after_ms + 10000) {
    if (test::queue_files(data.path()).empty()) {
      removed = true;
      break;
    }
    QThread::msleep(20);
  }
  dorlix.kill();
  dorlix.waitForFinished(5000);

  ASSERT_TRUE(got) << dorlix.readAll().toStdString() << test::read_file(data / "dorlix.log");
  EXPECT_GE(after_ms, 29000);
  EXPECT_LT(after_ms, 60000);
  EXPECT_EQ(receiver.received()[0].body, dump_json_spaced(payload));
  EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace dorlix

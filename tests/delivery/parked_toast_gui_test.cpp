#include "delivery/webhook.h"
#include "delivery_fixture.h"
#include "shell/overlay.h"
#include "shell/toast.h"
#include "support/fake_xdg_open.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace dorlix {
namespace {

using test::TempDir;
using test::TlsReceiver;

// The parking notice as the user meets it: a real toast under X, and a real click on its button.
TEST(ParkedToast, ShowFolderOpensTheQueueFolder) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  const auto& xdg = test::FakeXdgOpen::instance();
  xdg.clear();
  auto overlay = create_overlay();
  QWidget* root = overlay->root();

  TempDir data;
  TlsReceiver receiver;
  receiver.answer(410);
  Config cfg(Json{{"webhook_url", receiver.url()}});
  std::filesystem::create_directories(_webhook_queue_dir(data.path()));
  test::write_file(
      _webhook_queue_dir(data.path()) / "g.json",
      dump_json_spaced(build_webhook_payload("# Огляд\n", "/t/m.md", "g", std::chrono::system_clock::now())));

  WebhookEnv env;
  env.cfg = &cfg;
  env.data_dir = data.path();
  env.toast = [root](const std::string& text, std::vector<ToastAction> actions) {
    new Toast(root, text, std::move(actions));
  };
  flush_webhook_queue(env);

  QWidget* toast = nullptr;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (toast = root->findChild<QWidget*>("toast")) && toast->isVisible(); }, 3000));
  auto* message = toast->findChild<QLabel*>("message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text().toStdString(),
            "Зустріч «Огляд» не пішла у вебхук:\nприймач відмовив: 410\nТранскрипт лишається на компʼютері.");
  QPushButton* show = nullptr;
  for (auto* b : toast->findChildren<QPushButton*>()) {
    if (b->text() == QString::fromUtf8("Показати теку")) show = b;
  }
  ASSERT_NE(show, nullptr);
  const QPoint target = show->mapToGlobal(show->rect().center());
  QProcess click;
  click.start("xdotool",
              {"mousemove", "--sync", QString::number(target.x()), QString::number(target.y()), "click", "1"});
  while (click.state() != QProcess::NotRunning) QTest::qWait(20);
  ASSERT_EQ(click.exitCode(), 0) << "needs xdotool";

  ASSERT_TRUE(xdg.wait_for_calls(1));
  EXPECT_EQ(xdg.calls()[0], "file://" + _webhook_queue_dir(data.path()).string());
}

}  // namespace
}  // namespace dorlix

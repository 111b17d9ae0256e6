#include "app/controller.h"

#include "core/gui_thread.h"
#include "core/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <thread>

using dorlix::Config;
using dorlix::Dorlix;
using dorlix::Json;
using dorlix::test::read_file;
using dorlix::test::TempDir;

namespace {
struct RecordingStatus : dorlix::StatusDisplay {
  void set_status(const std::string& kind, const std::string& text, int auto_hide_ms) override {
    shown.push_back(kind + "|" + text + "|" + std::to_string(auto_hide_ms));
  }
  void hide_status() override { shown.push_back("hide"); }
  std::vector<std::string> shown;
};

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};
}  // namespace

TEST(Controller, GroqKeyResolution) {
  EnvGuard guard("GROQ_API_KEY");
  struct Case {
    const char* name;
    const char* cfg_key;
    const char* env;
    std::string expected;
  };
  const Case cases[] = {
      {"settings win", " gsk_cfg ", "gsk_env", "gsk_cfg"},
      {"environment next, trimmed", "", "  gsk_env\n", "gsk_env"},
      {"hosted token last", "", nullptr, "dlxc_token"},
      {"blank environment ignored", "", "   ", "dlxc_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("GROQ_API_KEY", c.env, 1);
    } else {
      ::unsetenv("GROQ_API_KEY");
    }
    Config cfg(Json{{"groq_api_key", c.cfg_key}});
    TempDir dir;
    Dorlix app(cfg, "dlxc_token", nullptr, dir.path(), nullptr);
    EXPECT_EQ(app.groq_key, c.expected);
  }
}

TEST(Controller, StatusGoesToOverlayWhenThereIsOne) {
  Config cfg;
  RecordingStatus overlay;
  TempDir dir;
  Dorlix app(cfg, "", &overlay, dir.path(), nullptr);
  app._set_status("recording", "● Запис...");
  app._set_status("done", "✓ Вставлено: x", 2000);
  app._hide_status();
  EXPECT_EQ(overlay.shown,
            (std::vector<std::string>{"recording|● Запис...|0", "done|✓ Вставлено: x|2000", "hide"}));
}

TEST(Controller, WithoutOverlayWindowsOnlyWarn) {
  TempDir dir;
  dorlix::setup_logging(dir / "dorlix.log", false);
  Config cfg(Json{{"double_tap_window_ms", 250}});
  Dorlix app(cfg, "", nullptr, dir.path(), nullptr);
  app._set_status("error", "Тиша", 1500);  // nothing to show it on; must not crash
  app.open_settings();
  app.open_dictation_history();
  app.open_archive_chat();
  dorlix::flush_logs();
  const std::string log = read_file(dir / "dorlix.log");
  for (const char* line : {"WARNING dorlix    | settings window needs overlay window",
                           "WARNING dorlix    | dictation history needs overlay window",
                           "WARNING dorlix    | archive chat needs overlay window"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(GuiThread, WorkFromOtherThreadsRunsOnTheEventLoop) {
  QThread* gui = QCoreApplication::instance()->thread();
  std::atomic<int> ran{0};
  std::atomic<bool> on_gui{true};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      dorlix::post_to_gui([&] {
        on_gui = on_gui && QThread::currentThread() == gui && dorlix::on_gui_thread();
        ++ran;
      });
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ran, 0) << "posting never runs the work in place";
  QElapsedTimer timer;
  timer.start();
  while (ran < 4 && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(ran, 4);
  EXPECT_TRUE(on_gui);
}

/*
 * Drives the settings window through its real widgets and checks what reaches the configuration
 * file, the secret store, the fake host and the launcher. Most tests build a Fixture, open a
 * SettingsWindow on its host, switch sections, edit controls found by configuration key or click
 * buttons found by label, and then read the outcome back. Cloud requests go to a service on the
 * loopback address and finish in the background, so those tests wait on the event loop for a
 * visible change. Launcher calls are recorded in one object shared by the tests, which is why they
 * clear it first.
 */
#include "platform/desktop_backends.h"
#include "settings_ui/settings_window.h"

#include "cloud_ui/email_dialog.h"
#include "core/config.h"
#include "fake_shell_host.h"
#include "support/gui_helpers.h"
#include "history/dictation_store.h"
#include "history/stats.h"
#include "shell/theme.h"
#include "settings_ui/word_chart.h"
#include "support/fake_secret_store.h"
#include "support/fake_service.h"
#include "support/fake_xdg_open.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

using dorlix::Config;
using dorlix::ConfigStorage;
using dorlix::Json;
using dorlix::SettingsWindow;
using dorlix::test::FakeShellHost;
using dorlix::test::MemorySecretStore;
using dorlix::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A complete private environment for one window. The order of members matters: the storage needs
// dir and secrets, the host needs the storage, and destruction in reverse removes the directory
// last.
struct Fixture {
  TempDir dir;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<ConfigStorage> storage = [this] {
    auto s = std::make_shared<ConfigStorage>();
    s->config_path = dir / "config.json";
    s->data_dir = dir.path();
    s->secrets = secrets;
    return s;
  }();
  FakeShellHost host{dir.path(), storage};

  // Reads the file from disk, not the configuration in memory, so a test sees what was really
  // written. A missing file gives a null Json.
  Json file() const {
    std::ifstream in(dir / "config.json");
    return in ? Json::parse(in) : Json();
  }
};

// Gives null when the control under that key is not a line edit.
QLineEdit* edit(SettingsWindow& w, const std::string& key) { return qobject_cast<QLineEdit*>(w.control(key)); }

// Events are processed between switching and grabbing, so that the new section has been laid out
// before the picture is taken.
void shoot(SettingsWindow& w, const std::string& section) {
  w.show_section(section);
  QApplication::processEvents();
  dorlix::test::save_screenshot(w.grab().toImage(), QString::fromStdString("settings_" + section));
}

}  // namespace

// Line edits of a section that was left still count at save time, as groq_api_key and max_seconds
// show. Coming back to a section rebuilds its fields from the configuration, which drops the
// language and hotkey typed at the start.
TEST(SettingsWindow, SavesEditsOfEverySectionShownButNotOfARevisitedOne) {
  Fixture f;
  SettingsWindow w(nullptr, f.host);
  w.show();
  edit(w, "language")->setText("  en ");
  edit(w, "hotkey")->setText("right ctrl");
  w.show_section("engine");
  edit(w, "groq_api_key")->setText("gsk_secret");
  w.show_section("dict");
  w.words_area()->setPlainText("NUVEL\n\n  Dorlix  \n");
  w.show_section("repl");
  w.replacements_area()->setPlainText("грок = Groq\nbad line\na = b = c");
  w.show_section("history");
  edit(w, "max_seconds")->setText("90.7");
  // Revisiting a section reads it afresh: this edit is dropped.
  w.show_section("general");
  EXPECT_EQ(edit(w, "language")->text(), "");
  // Typed after the second visit to this section, so it survives until the save, unlike the
  // language edit.
  edit(w, "meeting_language")->setText("cs");
  w.show_section("cloud");

  ASSERT_TRUE(w.save());
  EXPECT_EQ(w.flash_line()->text(), "✓ Збережено. Зміни клавіш — після перезапуску.");
  const Json saved = f.file();
  EXPECT_EQ(saved["language"], "");
  EXPECT_EQ(saved["hotkey"], f.host.cfg.get("hotkey"));
  EXPECT_EQ(saved["meeting_language"], "cs");
  // "90.7" is cut down to a whole number, not rounded up to 91.
  EXPECT_EQ(saved["max_seconds"], 90);
  // Both text areas were edited, then their sections left: the old lists stay.
  EXPECT_EQ(saved["custom_words"], Config().get("custom_words"));
  EXPECT_EQ(saved["replacements"], Config().get("replacements"));
  // Secrets go to the credential store, not the file.
  EXPECT_EQ(saved["groq_api_key"], "");
  EXPECT_EQ(f.secrets->entries["groq_api_key"], "gsk_secret");
}

// The counterpart of the test above: a text area is saved while its section is the one on screen.
TEST(SettingsWindow, TextAreasOnScreenAreSaved) {
  Fixture f;
  SettingsWindow w(nullptr, f.host);
  w.show_section("dict");
  w.words_area()->setPlainText("NUVEL\n\n  Dorlix  \n");
  ASSERT_TRUE(w.save());
  // Blank lines are dropped and the spaces around a word are trimmed.
  EXPECT_EQ(f.file()["custom_words"].dump(), R"(["NUVEL","Dorlix"])");
  w.show_section("repl");
  w.replacements_area()->setPlainText("грок = Groq\nbad line\na = b = c");
  ASSERT_TRUE(w.save());
  // A line is split at its first "=", so "a = b = c" maps "a" to "b = c". A line without "=" is
  // left out and does not stop the save.
  EXPECT_EQ(f.file()["replacements"].dump(), R"({"грок":"Groq","a":"b = c"})");
}

TEST(SettingsWindow, RefusedValuesWriteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"max_seconds", "abc"}, {"max_seconds", ""}, {"max_seconds", "0"}, {"hotkey", ""}};
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key + "=" + value);
    // A new fixture for each value starts with no config.json, so the file's absence at the end
    // proves that the refused save wrote nothing.
    Fixture f;
    SettingsWindow w(nullptr, f.host);
    // The section has to be shown before its field can be edited.
    w.show_section(key == "hotkey" ? "general" : "history");
    edit(w, key)->setText(QString::fromStdString(value));
    EXPECT_FALSE(w.save());
    EXPECT_TRUE(w.flash_line()->text().startsWith("Некоректне значення: ")) << w.flash_line()->text().toStdString();
    EXPECT_FALSE(fs::exists(f.dir / "config.json"));
  }
}

TEST(SettingsWindow, SecretsAreMaskedWithBullets) {
  Fixture f;
  f.host.cfg.set("webhook_secret", "s3cret");
  SettingsWindow w(nullptr, f.host);
  QLineEdit* secret = edit(w, "webhook_secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  // 0x2022 is the bullet character. The hint is asked with the field itself as the widget, since
  // the answer may depend on it.
  EXPECT_EQ(secret->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, secret), 0x2022);
  QCheckBox* show_key = nullptr;
  // The label alone may match more than one box; sharing a parent with the field picks the one
  // that belongs to this secret.
  for (auto* box : w.findChildren<QCheckBox*>())
    if (box->text() == "Показати ключ" && box->parentWidget() == secret->parentWidget()) show_key = box;
  ASSERT_TRUE(show_key);
  show_key->setChecked(true);
  EXPECT_EQ(secret->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(edit(w, "webhook_url")->echoMode() == QLineEdit::Password);
}

TEST(SettingsWindow, OddConfigurationStillOpens) {
  Fixture f;
  // Each value has the wrong content or type for its key: an unknown engine, prompts that are a
  // number, a string and an object with a numeric id, an array where pairs belong, and a string
  // where a list belongs.
  f.host.cfg.set("engine", "no-such-engine");
  f.host.cfg.set("cleanup_prompts", Json::array({1, "x", Json{{"id", 5}}}));
  f.host.cfg.set("replacements", Json::array());
  f.host.cfg.set("custom_words", "not a list");
  SettingsWindow w(nullptr, f.host);
  for (const char* section : {"general", "engine", "dict", "repl", "styles", "history", "cloud", "stats", "about"})
    w.show_section(section);
  w.show_section("engine");
  auto* groq = qobject_cast<QAbstractButton*>(w.control("engine:groq"));
  ASSERT_TRUE(groq);
  // An engine name that is not known falls back to groq being selected.
  EXPECT_TRUE(groq->isChecked());
}

TEST(SettingsWindow, StatisticsOfAKnownHistory) {
  Fixture f;
  dorlix::DictationStore& store = f.host.shell_store();
  const QDate today = QDate::currentDate();
  // Adds one finished dictation on a chosen day: the store creates it under today's id, then the
  // index file is rewritten with the other date.
  const auto add = [&store](QDate day, const std::string& text, double seconds) {
    const auto id = store.add_pending("RIFF", seconds);
    ASSERT_TRUE(id);
    store.update(*id, Json{{"status", "ok"}, {"text", text}});
    // Ids carry the day; rewrite it so the history spans several days.
    std::ifstream in(store.index_path());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The first ten characters of an id are its date, as in yyyy-MM-dd; the rest is kept, so the
    // ids stay distinct.
    const std::string new_id = day.toString("yyyy-MM-dd").toStdString() + id->substr(10);
    // The search resumes behind the replaced text. For today's entry the old and new ids are
    // equal, and starting again at the same spot would find it forever.
    for (std::size_t at = all.find(*id); at != std::string::npos; at = all.find(*id, at + new_id.size()))
      all.replace(at, id->size(), new_id);
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the next add or the window reads it.
    std::ofstream(store.index_path()) << all;
  };
  add(today.addDays(-2), "one two three four", 6);
  add(today.addDays(-1), "a b", 6);
  add(today, "раз два три чотири п'ять шість сім вісім", 12);

  SettingsWindow w(nullptr, f.host);
  w.show();
  shoot(w, "stats");
  const auto text_of = [&w](const char* name) { return w.findChild<QLabel*>(name)->text().toStdString(); };
  // 4 + 2 + 8 words over three days in a row.
  EXPECT_EQ(text_of("stats_words"), "14");
  EXPECT_EQ(text_of("stats_streak"), "3 дн.");
  EXPECT_EQ(text_of("stats_today"), "8 слів");
  EXPECT_EQ(text_of("stats_dictations"), "3");
  // The bar counts in thousandths: 14/500 is 0.028, shown as 28.
  EXPECT_EQ(w.findChild<QProgressBar*>("stats_progress")->value(), 28);  // 14/500

  auto* chart = w.findChild<dorlix::WordChart*>("stats_chart");
  ASSERT_TRUE(chart);
  ASSERT_EQ(chart->bars().size(), 3u);  // from the first counted day up to today
  EXPECT_EQ(chart->highest(), 8);
  // The tallest bar belongs to the 8 words of today. The others scale with it, 4/8 and 2/8, with
  // one pixel allowed for rounding.
  const int full = chart->bar_rect(2).height();
  EXPECT_GT(full, 40);
  EXPECT_NEAR(chart->bar_rect(0).height(), full / 2, 1);
  EXPECT_NEAR(chart->bar_rect(1).height(), full / 4, 1);
  // Today's bar in the hover accent, the others in the accent.
  const QImage pixels = chart->grab().toImage();
  EXPECT_EQ(pixels.pixelColor(chart->bar_rect(2).center()), dorlix::ui_color("accent_h"));
  EXPECT_EQ(pixels.pixelColor(chart->bar_rect(0).center()), dorlix::ui_color("accent"));

  // 61 characters in 24 s: typing them takes less than speaking, so nothing is saved.
  EXPECT_EQ(w.stats_summary().toStdString(),
            "Dorlix · моя статистика\n14 слів надиктовано за 3 разів\nЗекономлено 0с набору\nРівень 1: Крапля\n"
            "Швидкість: 152 знаків/хв · серія 3 дн.");
}

TEST(SettingsWindow, EmptyHistoryStatistics) {
  Fixture f;
  SettingsWindow w(nullptr, f.host);
  w.show_section("stats");
  EXPECT_EQ(w.findChild<QProgressBar*>("stats_progress")->value(), 10);  // clamped to 0.01
  // The window is never shown here, so isVisible() would be false for any child. isVisibleTo()
  // asks whether the chart would appear if the window did.
  EXPECT_FALSE(w.findChild<dorlix::WordChart*>("stats_chart")->isVisibleTo(&w));
}

TEST(SettingsWindow, ConnectCloudAgainstTheLoopbackService) {
  Fixture f;
  dorlix::test::FakeService svc;
  svc.reply("POST", "/api/register", 200, R"({"token": "dlx_token_1"})");
  // Set before the window is built and the section opened, so that the request goes to the
  // loopback service.
  f.host.cfg.set("cloud_url", svc.url());
  SettingsWindow w(nullptr, f.host);
  w.show();
  w.show_section("cloud");
  w.button("☁️  Підключити хмару")->click();
  dorlix::EmailDialog* dialog = nullptr;
  // The predicate stores the pointer while it polls, so dialog is set as soon as the wait
  // succeeds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = w.findChild<dorlix::EmailDialog*>()) != nullptr; }, 3000));
  dialog->email()->setText("me@example.com");
  dialog->connect_button()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.flash_line()->text().startsWith("✓ Хмару"); }, 10000))
      << w.flash_line()->text().toStdString();
  EXPECT_TRUE(w.isEnabled());
  // The new token also appears in the field, which is what the second click below runs into.
  EXPECT_EQ(edit(w, "cloud_token")->text(), "dlx_token_1");
  const Json saved = f.file();
  EXPECT_EQ(saved["cloud_email"], "me@example.com");
  EXPECT_EQ(saved["cloud_sync_enabled"], true);
  EXPECT_EQ(f.secrets->entries["cloud_token"], "dlx_token_1");

  // A token in the field blocks a second connect.
  w.button("☁️  Підключити хмару")->click();
  EXPECT_EQ(w.flash_line()->text(), "Токен уже є — просто увімкни перемикач і натисни «Зберегти».");
}

TEST(SettingsWindow, ConnectCloudWaitsOffTheGuiThread) {
  Fixture f;
  dorlix::test::FakeService svc;
  // The service accepts the request but holds back its answer until release_hangs().
  svc.hang("POST", "/api/register");
  f.host.cfg.set("cloud_url", svc.url());
  SettingsWindow w(nullptr, f.host);
  w.show_section("cloud");
  w.button("☁️  Підключити хмару")->click();
  dorlix::EmailDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = w.findChild<dorlix::EmailDialog*>()) != nullptr; }, 3000));
  dialog->email()->setText("me@example.com");
  dialog->connect_button()->click();
  // The event loop keeps running while the request hangs; the window waits disabled.
  QElapsedTimer loop;
  loop.start();
  QTest::qWait(300);
  // A request made on this thread would stretch the 300 ms wait for as long as the service hangs.
  // The wide limit leaves room for a slow machine.
  EXPECT_LT(loop.elapsed(), 2000);
  EXPECT_FALSE(w.isEnabled());
  EXPECT_EQ(w.flash_line()->text(), "Створюю акаунт…");
  // Only now can the request end, and the window must become usable again whatever the answer was.
  svc.release_hangs();
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.isEnabled(); }, 10000));
}

TEST(SettingsWindow, HotkeyCaptureFromRealKeys) {
  DORLIX_REQUIRE_DISPLAY();
  // Declared before the window, so it is destroyed after it.
  dorlix::test::WindowManager wm;
  Fixture f;
  SettingsWindow w(nullptr, f.host);
  w.show();
  w.activateWindow();
  // xdotool types into whichever window has the keyboard focus, so the keys may be sent only once
  // this one is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 5000));
  shoot(w, "general");
  for (const char* section : {"engine", "dict", "repl", "styles", "history", "cloud", "about"}) shoot(w, section);
  w.show_section("general");
  QApplication::processEvents();

  struct Case {
    QStringList keys;
    QString expected;
  };
  // In the first case "a" is pressed and let go before "b" goes down, so only "b" is joined with
  // the held Ctrl. Backspace alone clears the field, but together with Ctrl it is a key like the
  // others.
  const Case cases[] = {
      {{"keydown", "Control_L", "key", "a", "keydown", "b", "keyup", "b", "keyup", "Control_L"}, "b+left ctrl"},
      {{"key", "BackSpace"}, ""},
      {{"keydown", "Control_L", "key", "BackSpace", "keyup", "Control_L"}, "backspace+left ctrl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.join(' ').toStdString());
    QLineEdit* field = edit(w, "toggle_hotkey");
    // A known starting value makes each case independent and tells a cleared field from one that
    // was empty all along.
    field->setText("f9");
    QTest::mouseClick(field, Qt::LeftButton);
    QApplication::processEvents();
    // Blocks until xdotool has exited. The key events wait in the queue meanwhile and are handled
    // by the loop in the next statement.
    QProcess::execute("xdotool", c.keys);
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->text() == c.expected; }, 3000)) << field->text().toStdString();
  }
}

// The general page names the desktop session and what start-up chose for it, read-only.
TEST(SettingsWindow, DesktopRowShowsTheChoiceAndAdviceWhenKeysAreMissing) {
  Fixture f;
  // The desktop choice is shared by the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  const auto saved = dorlix::current_desktop_choice();
  dorlix::DesktopChoice choice;
  // Both a Wayland and an X11 display are given, which is what makes the row read "Wayland +
  // XWayland". No hotkey backend has been noted, so the keys are shown as missing.
  choice.session = dorlix::classify_session({"wayland", "wayland-0", ":0", "KDE", "", "", ""}, {}, {}, true);
  choice.paste = {"xtest", "portal-remotedesktop"};
  choice.clipboard = {"wlr-data-control", "x11-clipboard"};
  dorlix::set_current_desktop_choice(choice);
  {
    SettingsWindow w(nullptr, f.host);
    shoot(w, "general");
    auto* row = w.findChild<QLabel*>("desktop_row");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text().toStdString(),
              "Wayland + XWayland (kde) · клавіші: немає · вставка: xtest → portal-remotedesktop · буфер: "
              "wlr-data-control → x11-clipboard");
    auto* advice = w.findChild<QLabel*>("desktop_advice");
    ASSERT_TRUE(advice);
    EXPECT_NE(advice->text().toStdString().find("Підтримка застарілих програм X11"), std::string::npos);
  }
  // Changes the current choice, and the second window, built afterwards, picks it up. The first
  // one is already gone at the end of its block.
  dorlix::note_hotkey_backend("portal-globalshortcuts");
  {
    SettingsWindow w(nullptr, f.host);
    w.show_section("general");
    EXPECT_NE(w.findChild<QLabel*>("desktop_row")->text().toStdString().find("клавіші: portal-globalshortcuts"),
              std::string::npos);
    EXPECT_FALSE(w.findChild<QLabel*>("desktop_advice")) << "no advice once the keys work";
  }
  dorlix::set_current_desktop_choice(saved);
}

namespace {

// Qt keeps the launcher it found first, so the fake goes first on PATH before any test runs.
const dorlix::test::FakeXdgOpen& xdg = dorlix::test::FakeXdgOpen::instance();

// Local files come to the launcher as file URLs.
std::vector<std::string> launched() {
  std::vector<std::string> out;
  for (const auto& call : xdg.calls()) {
    const QUrl url(QString::fromStdString(call));
    // Web addresses are kept exactly as the launcher received them; only file URLs are turned back
    // into paths.
    out.push_back(url.isLocalFile() ? url.toLocalFile().toStdString() : call);
  }
  return out;
}

// What a test sees after a background request: the flash line once it left `waiting`.
QString flash_after(SettingsWindow& w, const QString& waiting) {
  // The click must have set the `waiting` text already, or an immediate answer, since any other
  // text ends the wait at once. On a timeout the marker makes the caller's comparison fail with a
  // readable value.
  if (!QTest::qWaitFor([&] { return w.flash_line()->text() != waiting; }, 10000)) return "(still waiting)";
  return w.flash_line()->text();
}

// Looks for the object name "toast" anywhere below root and also requires it to be visible.
// Returns null after five seconds without one.
QWidget* wait_for_toast(QWidget& root) {
  QWidget* toast = nullptr;
  const bool shown =
      QTest::qWaitFor([&] { return (toast = root.findChild<QWidget*>("toast")) && toast->isVisible(); }, 5000);
  return shown ? toast : nullptr;
}

// Takes the first label that has text, passing over labels without any.
QString toast_text(QWidget* toast) {
  for (auto* label : toast->findChildren<QLabel*>())
    if (!label->text().isEmpty()) return label->text();
  return {};
}

}  // namespace

TEST(SettingsWindow, TelegramReportsOpenOnlyASafeLinkFromTheService) {
  DORLIX_REQUIRE_DISPLAY();
  const std::string bot = "https://t.me/dorlix_bot?start=one-time";
  const std::string refused = "Не вдалося: сервер надіслав посилання, яке небезпечно відкривати.";
  struct Case {
    const char* name;
    std::string typed, saved;  // the token field (unsaved) and the saved token
    int status;
    std::string answer;
    std::string bearer;  // "" = no request at all
    std::string flash;
    std::vector<std::string> opened;
  };
  // The typed token wins over the saved one even before saving, and an empty field falls back to
  // the saved one. Of the links, only the https one is opened; a file URL, a bare path and plain
  // http all end in the same refusal.
  const Case cases[] = {
      {"typed token, unsaved",
       "dlx_typed",
       "dlx_saved",
       200,
       R"({"url": ")" + bot + R"("})",
       "Bearer dlx_typed",
       "У Telegram, що відкрився, натисни «Start» — і звіти почнуть приходити.",
       {bot}},
      {"saved token",
       "",
       "dlx_saved",
       200,
       R"({"url": ")" + bot + R"("})",
       "Bearer dlx_saved",
       "У Telegram, що відкрився, натисни «Start» — і звіти почнуть приходити.",
       {bot}},
      {"service says no",
       "",
       "dlx_saved",
       403,
       R"({"detail": "Токен не знайдено"})",
       "Bearer dlx_saved",
       "Не вдалося: Токен не знайдено",
       {}},
      {"local file", "", "dlx_saved", 200, R"({"url": "file:///etc/passwd"})", "Bearer dlx_saved", refused, {}},
      {"bare path", "", "dlx_saved", 200, R"({"url": "/usr/bin/xterm"})", "Bearer dlx_saved", refused, {}},
      {"plain http", "", "dlx_saved", 200, R"({"url": "http://t.me/dorlix_bot"})", "Bearer dlx_saved", refused, {}},
      {"no token", "", "", 200, "{}", "", "Спершу підключи хмару — звіти їдуть через неї.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls recorded by an earlier case would otherwise be counted in this one.
    xdg.clear();
    Fixture f;
    dorlix::test::FakeService svc;
    svc.reply("POST", "/api/telegram/link", c.status, c.answer);
    f.host.cfg.set("cloud_url", svc.url());
    f.host.cfg.set("cloud_token", c.saved);
    SettingsWindow w(nullptr, f.host);
    w.show_section("cloud");
    // Replaces what the field took from the configuration; an empty string here is what makes the
    // saved token come into play.
    edit(w, "cloud_token")->setText(QString::fromStdString(c.typed));
    w.button("📨  Звіти в Telegram")->click();
    EXPECT_EQ(flash_after(w, "Отримую лінк на бота…").toStdString(), c.flash);
    if (c.bearer.empty()) {
      // Without a token the click must end before anything is sent, so the service has seen no
      // request.
      EXPECT_TRUE(svc.received().empty());
    } else {
      ASSERT_EQ(svc.received().size(), 1u);
      EXPECT_EQ(svc.received()[0].header("Authorization"), c.bearer);
    }
    if (!c.opened.empty()) {
      // The launcher runs as a process of its own, so its record can appear some time after the
      // flash line has changed.
      EXPECT_TRUE(xdg.wait_for_calls(c.opened.size()));
    }
    // Waits for one call more than expected and must time out. With nothing to open, this means
    // waiting for a first call that never comes.
    EXPECT_FALSE(xdg.wait_for_calls(c.opened.size() + 1, 300)) << "nothing else is launched";
    EXPECT_EQ(launched(), c.opened);
  }
}

TEST(SettingsWindow, CabinetOpensInTheBrowserOnlyOverHttpsOrLoopback) {
  DORLIX_REQUIRE_DISPLAY();
  const std::string insecure = "Не вдалося: адреса сервера має починатись з https://";
  struct Case {
    std::string cloud_url;
    std::string opened;  // "" = refused
  };
  const Case cases[] = {
      {"", "https://cloud.dorlix.app/app"},
      {" https://hub.example.org/ ", "https://hub.example.org/app"},
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765/app"},
      {"http://hub.example.org", ""},
      {"file:///tmp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud_url);
    xdg.clear();
    Fixture f;
    f.host.cfg.set("cloud_url", c.cloud_url);
    SettingsWindow w(nullptr, f.host);
    w.show_section("cloud");
    w.button("🌐  Відкрити кабінет")->click();
    if (c.opened.empty()) {
      // Read straight after the click, with no waiting: the address is judged before anything runs
      // in the background.
      EXPECT_EQ(w.flash_line()->text().toStdString(), insecure);
      EXPECT_FALSE(xdg.wait_for_calls(1, 300));
    } else {
      ASSERT_TRUE(xdg.wait_for_calls(1));
      EXPECT_EQ(launched(), std::vector<std::string>{c.opened});
      EXPECT_EQ(w.flash_line()->text(), "");
    }
  }
}

TEST(SettingsWindow, AboutButtonsReachTheirFilesAndTheController) {
  DORLIX_REQUIRE_DISPLAY();
  xdg.clear();
  Fixture f;
  SettingsWindow w(nullptr, f.host);
  w.show_section("about");
  // Neither file exists yet: nothing is launched.
  w.button("📄  Відкрити лог")->click();
  w.button("⚙️  Відкрити config.json")->click();
  EXPECT_FALSE(xdg.wait_for_calls(1, 300));

  // Saving creates config.json and the next line creates the log, so the same two buttons now have
  // something to open.
  f.host.cfg.save();
  dorlix::test::write_file(f.dir / "dorlix.log", "log\n");
  w.button("📄  Відкрити лог")->click();
  ASSERT_TRUE(xdg.wait_for_calls(1));
  w.button("⚙️  Відкрити config.json")->click();
  ASSERT_TRUE(xdg.wait_for_calls(2));
  auto opened = launched();
  std::sort(opened.begin(), opened.end());  // two processes, either may write first
  EXPECT_EQ(opened, (std::vector<std::string>{(f.dir / "config.json").string(), (f.dir / "dorlix.log").string()}));

  w.button("⬇️  Перевірити оновлення")->click();
  EXPECT_EQ(w.flash_line()->text(), "Перевіряю…");
  w.button("🔄  Перевстановити хоткей")->click();
  // Both requests reached the host in click order, and the update check was recorded as one that
  // is not silent.
  EXPECT_EQ(f.host.calls(), (std::vector<std::string>{"check_updates", "reinstall_hook"}));
}

// The account is made on the server either way; a retry would only hear that the address is taken.
TEST(SettingsWindow, ConnectCloudFinishesAfterTheWindowIsClosed) {
  DORLIX_REQUIRE_DISPLAY();
  struct Case {
    int status;
    std::string answer;
    std::string token;  // stored; "" = nothing stored
    std::string toast;
  };
  const Case cases[] = {
      {200, R"({"token": "dlx_late"})", "dlx_late",
       "☁️ Хмару підключено, токен збережено. Наступна зустріч потрапить у кабінет."},
      {409, "{}", "",
       "Хмару не підключено: Ця пошта вже зареєстрована. Якщо загубив токен — напиши support@dorlix.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f;
    // Holds the service's answer back until the window is gone. It is declared before the service
    // because the handler refers to it from another thread.
    std::atomic<bool> go{false};
    dorlix::test::FakeService svc;
    svc.on("POST", "/api/register", [&](const dorlix::test::Received&, httplib::Response& res) {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.status = c.status;
      res.set_content(c.answer, "application/json");
    });
    f.host.cfg.set("cloud_url", svc.url());
    // Parent of the settings window that outlives it, and the place where the toast has to appear.
    QWidget root;
    root.show();
    // The window is deleted on closing, not by this test; QPointer turns null at that moment and
    // so can be waited on.
    QPointer<SettingsWindow> w = new SettingsWindow(&root, f.host);
    w->show();
    w->show_section("cloud");
    w->button("☁️  Підключити хмару")->click();
    dorlix::EmailDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = w->findChild<dorlix::EmailDialog*>()) != nullptr; }, 3000));
    dialog->email()->setText("late@example.com");
    dialog->connect_button()->click();
    // Closing before the request has reached the service would not test a late answer.
    ASSERT_TRUE(svc.wait_for_in_flight(1, std::chrono::seconds(5)));
    w->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 3000));
    // Lets the answer go out only after the window's deletion, so the result must be handled
    // without it.
    go = true;

    QWidget* toast = wait_for_toast(root);
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast_text(toast).toStdString(), c.toast);
    const Json saved = f.file();
    if (c.token.empty()) {
      // A refused registration may leave no file at all, a file without the key, or the key set to
      // false; each of them means sync was not switched on.
      EXPECT_TRUE(saved.is_null() || !saved.contains("cloud_sync_enabled") || saved["cloud_sync_enabled"] == false);
      // count() is used because operator[] would insert an empty entry while looking.
      EXPECT_EQ(f.secrets->entries.count("cloud_token"), 0u);
    } else {
      // The token is checked in the secret store and in the live configuration; the file is
      // checked only for the sync flag and the address.
      EXPECT_EQ(f.secrets->entries["cloud_token"], c.token);
      EXPECT_EQ(f.host.cfg.get_string("cloud_token"), c.token);
      EXPECT_EQ(saved["cloud_sync_enabled"], true);
      EXPECT_EQ(saved["cloud_email"], "late@example.com");
    }
  }
}

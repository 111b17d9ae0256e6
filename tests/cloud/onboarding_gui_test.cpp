/*
 * Plays the user in the onboarding and email dialogs: it fills fields, clicks or presses Return,
 * then reads the status text and the outcome. Registration goes to a fake service whose handler
 * can be held back by a flag, so a test can look at the window, or close it, while the request is
 * out. The dialogs live on the test's own thread and make progress only while its event loop runs,
 * hence the waits through QTest.
 */
#include "cloud_ui/email_dialog.h"
#include "cloud_ui/onboarding_dialog.h"
#include "support/gui_helpers.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

namespace dorlix {
namespace {

using test::FakeService;

class Onboarding : public ::testing::Test {
 protected:
  void SetUp() override { DORLIX_REQUIRE_DISPLAY(); }
  // Opens the window and returns at once, so the test itself drives it. The options refer back to
  // the fixture, which has to outlive the dialog.
  std::unique_ptr<OnboardingDialog> dialog() {
    OnboardingOptions options;
    options.cloud_url = svc.url();
    // Links are recorded instead of opened, and true reports success.
    options.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
    // Keeps short the notice shown after a refused account, which would otherwise hold up the test
    // before the window closes.
    options.own_key_notice_ms = 50;
    auto d = std::make_unique<OnboardingDialog>(options);
    d->open();
    return d;
  }
  // A hidden window counts as finished; the object is still alive, so its outcome and last status
  // can be read afterwards.
  static bool finished(OnboardingDialog& d) { return !d.isVisible(); }

  FakeService svc;
  std::vector<std::string> opened;
};

TEST_F(Onboarding, FreeTabMakesAnAccountWhileTheWindowKeepsPainting) {
  // Atomic because the handler polls it while the test's thread, which runs the window, sets it.
  std::atomic<bool> go{false};
  svc.on("POST", "/api/register", [&](const test::Received&, httplib::Response& res) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content(R"({"token": " dlx_new "})", "application/json");
  });
  auto d = dialog();
  EXPECT_EQ(d->size(), QSize(620, 560));
  EXPECT_EQ(d->windowTitle(), "Dorlix — перший запуск");

  QTest::keyClicks(d->free_email(), "olena@host");
  d->free_button()->click();
  EXPECT_EQ(d->status()->text(), "Схоже, у пошті помилка — перевір.");
  // The wrong address was stopped in the window: no request went out.
  EXPECT_TRUE(svc.received().empty());

  d->free_email()->setText("  olena@ukr.net ");
  d->free_name()->setText(" Олена ");
  QTest::keyClick(d->free_name(), Qt::Key_Return);
  // The request hangs; the event loop still runs and the window shows what is going on.
  QTest::qWait(100);
  EXPECT_FALSE(d->free_button()->isEnabled());
  EXPECT_EQ(d->free_button()->text(), "Створюю акаунт…");
  EXPECT_EQ(d->status()->text(), "Зв'язуюсь із сервером…");
  test::save_screenshot(test::grab_from_screen(d.get()), "onboarding_registering");
  go = true;
  // The outcome means something only once the window has closed, so a timeout ends the test here.
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished(*d); }, 5000));
  EXPECT_EQ(d->outcome().mode, "cloud");
  EXPECT_EQ(d->outcome().value, "dlx_new");
  ASSERT_EQ(svc.received().size(), 1u);
  // Comparing the whole body shows that the spaces around both fields are gone and that the free
  // tab reports no key of the user's own.
  EXPECT_EQ(svc.received()[0].body, R"({"email":"olena@ukr.net","name":"Олена","local_key":false})");
}

TEST_F(Onboarding, FreeTabFailureRestoresTheButton) {
  svc.reply("POST", "/api/register", 429, "{}");
  auto d = dialog();
  d->free_email()->setText("a@b.ua");
  d->free_button()->click();
  // The click disables the button for as long as the request is out, so its being enabled again
  // marks the arrival of the answer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->free_button()->isEnabled(); }, 5000));
  EXPECT_EQ(d->free_button()->text(), "Почати безкоштовно");
  EXPECT_EQ(d->status()->text(), "Забагато реєстрацій з цієї мережі. Спробуй завтра або напиши нам.");
  EXPECT_TRUE(d->isVisible());
}

// The key is checked first, then the address, both before anything is sent: of the three attempts
// only the last reaches the service. A refusal there costs the account but not the start, so the
// outcome carries the key with an empty token.
TEST_F(Onboarding, OwnKeyStartsEvenWhenTheAccountIsRefused) {
  svc.reply("POST", "/api/register", 409, "{}");
  auto d = dialog();
  d->key_tab()->click();
  d->key_field()->setText("sk_wrong");
  d->key_button()->click();
  EXPECT_EQ(d->status()->text(), "Ключ Groq починається з «gsk_».");
  EXPECT_EQ(d->key_field()->echoMode(), QLineEdit::Password);
  d->show_key()->setChecked(true);
  EXPECT_EQ(d->key_field()->echoMode(), QLineEdit::Normal);
  d->key_field()->setText(" gsk_mine ");
  d->key_email()->setText("nodot@host");
  QTest::keyClick(d->key_field(), Qt::Key_Return);
  EXPECT_EQ(d->status()->text(), "Схоже, у пошті помилка.");

  d->key_email()->setText("me@mail.ua");
  d->key_button()->click();
  // No event has been processed since the click, so this text has to be set by the click itself.
  EXPECT_EQ(d->status()->text(), "Створюю акаунт…");
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished(*d); }, 5000));
  EXPECT_EQ(d->outcome().mode, "groq");
  EXPECT_EQ(d->outcome().value, "gsk_mine");
  EXPECT_EQ(d->outcome().token, "");
  EXPECT_EQ(d->outcome().email, "me@mail.ua");
  EXPECT_EQ(d->status()->text().toStdString(),
            "Акаунт не створено (Ця пошта вже зареєстрована. Якщо загубив токен — напиши support@dorlix.app). "
            "Запускаю з твоїм ключем.");
  ASSERT_EQ(svc.received().size(), 1u);
  // Here the request says that the user has a key, unlike the one from the free tab.
  EXPECT_NE(svc.received()[0].body.find(R"("local_key":true)"), std::string::npos);
}

TEST_F(Onboarding, ClosingTheWindowGivesNoMode) {
  auto d = dialog();
  d->close();
  // An empty mode is also what the EnsureKey tests feed to ensure_api_key as a closed window,
  // which sends it on to the console.
  EXPECT_EQ(d->outcome().mode, "");
}

// Once the request is out, the account exists on the server whether or not the window is still
// there; dropping its token would leave the user with an address the service refuses.
TEST(OnboardingClosed, DuringRegistrationStillEndsWithWhatTheServerMade) {
  DORLIX_REQUIRE_DISPLAY();
  // The expected fields are mode, value, token and email. A refused free registration leaves
  // nothing to start with, so all four are empty; with an own key the refusal loses only the
  // token.
  struct Case {
    const char* name;
    bool own_key;
    int status;
    std::string answer;
    OnboardingResult expected;
  };
  const Case cases[] = {
      {"free, made", false, 200, R"({"token": " dlx_late "})", {"cloud", "dlx_late", "", ""}},
      {"free, refused", false, 429, "{}", {}},
      {"own key, made", true, 200, R"({"token": "dlx_late"})", {"groq", "gsk_mine", "dlx_late", "me@mail.ua"}},
      {"own key, refused", true, 409, "{}", {"groq", "gsk_mine", "", "me@mail.ua"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the service and so destroyed after it: the handler, which holds the flag by
    // reference, must not outlive it.
    std::atomic<bool> go{false};
    FakeService svc;
    svc.on("POST", "/api/register", [&](const test::Received&, httplib::Response& res) {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.status = c.status;
      res.set_content(c.answer, "application/json");
    });
    OnboardingOptions options;
    options.cloud_url = svc.url();
    options.own_key_notice_ms = 60000;  // a closed window must not wait for its notice
    bool closed = false;
    // The dialog runs its own loop; the user's part is played from inside it.
    std::function<void()> play = [&] {
      OnboardingDialog* d = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<OnboardingDialog*>(w); found && found->isVisible()) d = found;
      if (!d) {
        // The window may not be visible yet at the first call, so the function puts itself back on
        // the timer every 20 ms until it finds the dialog.
        QTimer::singleShot(20, play);
        return;
      }
      if (c.own_key) {
        d->key_tab()->click();
        d->key_field()->setText("gsk_mine");
        d->key_email()->setText("me@mail.ua");
        d->key_button()->click();
      } else {
        d->free_email()->setText("late@mail.ua");
        d->free_button()->click();
      }
      // Closing before the request has reached the service would test a different case. This wait
      // blocks the window's thread, so the request has to be running on another one.
      closed = svc.wait_for_in_flight(1, std::chrono::seconds(5));
      d->close();
      // Released only after the close, so the answer cannot arrive while the window is still open.
      go = true;
    };
    // Has to be queued before the call below, which does not return until the dialog is done; its
    // inner loop then fires the timer.
    QTimer::singleShot(0, play);
    QElapsedTimer took;
    took.start();
    const OnboardingResult got = _onboarding_dialog(options);
    ASSERT_TRUE(closed) << "the window was closed while the request was out";
    // The notice is set to 60 s, so a run under 30 s shows that it was not waited out.
    EXPECT_LT(took.elapsed(), 30000);
    EXPECT_EQ(got.mode, c.expected.mode);
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.token, c.expected.token);
    EXPECT_EQ(got.email, c.expected.email);
  }
}

// Three dialogs end in three ways: a good address, the cancel button and the window's close. The
// growing count of answers shows that each calls back exactly once; the last two give nullopt, so
// giving up differs from an empty address.
TEST(EmailDialogTest, AnswersThroughTheCallback) {
  DORLIX_REQUIRE_DISPLAY();
  QWidget settings;
  settings.show();
  std::vector<std::optional<std::string>> answers;
  auto done = [&](std::optional<std::string> email) { answers.push_back(email); };

  // A QPointer turns null when its widget is deleted, which lets the test see the dialog delete
  // itself without touching freed memory.
  QPointer<EmailDialog> d = _ask_email(&settings, done);
  EXPECT_EQ(d->size(), QSize(460, 250));
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(d->isModal() || d->windowModality() != Qt::NonModal);
  d->email()->setText("bad@host");
  QTest::keyClick(d->email(), Qt::Key_Return);
  EXPECT_EQ(d->error()->text(), "Схоже, у пошті помилка — перевір.");
  // A wrong address shows the error and keeps the dialog waiting; the callback hears nothing of
  // it.
  EXPECT_TRUE(answers.empty());
  d->email()->setText(" good@host.ua ");
  d->connect_button()->click();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "good@host.ua");
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 2000)) << "closes and deletes itself";

  d = _ask_email(&settings, done);
  d->cancel_button()->click();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1].has_value());
  EXPECT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 2000));

  d = _ask_email(&settings, done);
  d->close();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[2].has_value());
}

}  // namespace
}  // namespace dorlix

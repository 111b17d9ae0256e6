/*
 * Builds the first-run window, checks what the user typed and records the answer as an
 * OnboardingResult. Both tabs follow one path: a start method validates its fields, disables the
 * inputs and calls register_async, which does the network call on a worker thread and posts the
 * answer back to the GUI thread. There a callback fills outcome_ and closes the dialog, or shows
 * the error. Because the user can close the window before that answer arrives, _onboarding_dialog
 * calls wait_for_registration after exec() and reads the outcome last.
 */
#include "cloud_ui/onboarding_dialog.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/threads.h"
#include "shell/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace dorlix {
namespace {

constexpr int WIDTH = 620;
constexpr int HEIGHT = 560;
const char* const EMAIL_PLACEHOLDER = "наприклад, olena@ukr.net";

// Plain text format matters because set_status also puts error messages from registration into a
// label made here; with automatic detection, markup in such a message would be rendered.
QLabel* text_label(const QString& text, int size, const char* colour, QFont::Weight weight = QFont::Normal) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(ui_font(size, weight));
  label->setStyleSheet(QString("color: %1; background: transparent;").arg(ui_css(colour)));
  return label;
}

QLineEdit* field(const QString& placeholder) {
  auto* edit = new QLineEdit;
  edit->setPlaceholderText(placeholder);
  edit->setMinimumHeight(38);
  edit->setFont(ui_font(12));
  edit->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                              " padding: 0 10px; lineedit-password-character: 8226; }")
                          .arg(ui_css("panel2"), ui_css("text"), ui_css("border")));
  return edit;
}

// The disabled colours are spelled out because the style sheet replaces the native look, and
// start_free relies on the button visibly going inactive while it waits.
QPushButton* accent_button(const QString& text) {
  auto* button = new QPushButton(text);
  button->setMinimumHeight(42);
  button->setFont(ui_font(13, QFont::Bold));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      QString("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; }"
              "QPushButton:hover { background: %3; }"
              "QPushButton:disabled { background: %4; color: %5; }")
          .arg(ui_css("accent"), ui_css("on_accent"), ui_css("accent_h"), ui_css("panel2"), ui_css("muted")));
  return button;
}

}  // namespace

OnboardingDialog::OnboardingDialog(OnboardingOptions options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)), alive_(std::make_shared<bool>(true)) {
  setWindowTitle("Dorlix — перший запуск");
  setFixedSize(WIDTH, HEIGHT);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    // Centres on the primary screen, adding its origin because a screen need not start at 0,0 on a
    // multi-monitor desktop. A 1920x1080 screen at the origin gives x = (1920 - 620) / 2 = 650 and
    // y = (1080 - 560) / 2 = 260.
    move(area.x() + (area.width() - WIDTH) / 2, area.y() + (area.height() - HEIGHT) / 2);
  }
  setStyleSheet(QString("QDialog { background: %1; }").arg(ui_css("bg")));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(30, 24, 30, 20);
  root->setSpacing(10);
  root->addWidget(text_label("Dorlix", 26, "accent", QFont::Bold));
  root->addWidget(text_label("Затисни клавішу — говори — відпусти. Текст одразу в потрібному полі.\n"
                             "Записує і розшифровує зустрічі: Google Meet, Zoom, WhatsApp.",
                             11, "muted"));

  auto* tabs = new QHBoxLayout;
  tabs->setSpacing(8);
  free_tab_ = new QPushButton("Безкоштовно");
  key_tab_ = new QPushButton("У мене є ключ Groq");
  for (QPushButton* tab : {free_tab_, key_tab_}) {
    tab->setMinimumHeight(36);
    tab->setFont(ui_font(12, QFont::DemiBold));
    tab->setCursor(Qt::PointingHandCursor);
    tabs->addWidget(tab);
  }
  root->addLayout(tabs);

  pages_ = new QStackedWidget;
  // The object name lets the style sheet below match this widget alone, so the border and
  // background are not repeated on the pages and labels inside it.
  pages_->setObjectName("panel");
  pages_->setStyleSheet(QString("#panel { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(ui_css("panel"), ui_css("border")));
  root->addWidget(pages_, 1);

  // Free account.
  auto* free_page = new QWidget;
  auto* free_box = new QVBoxLayout(free_page);
  free_box->setContentsMargins(20, 18, 20, 18);
  free_box->setSpacing(10);
  free_box->addWidget(text_label("Нічого налаштовувати не треба", 15, "text", QFont::Bold));
  free_box->addWidget(text_label("Вкажи пошту — ми створимо акаунт, і можна одразу говорити. Безкоштовно 1 година "
                                 "аудіо на місяць.\nПошта потрібна, щоб було як з тобою зв'язатись.",
                                 11, "muted"));
  free_email_ = field(EMAIL_PLACEHOLDER);
  free_name_ = field("Ім'я (необов'язково)");
  free_button_ = accent_button("Почати безкоштовно");
  free_box->addWidget(free_email_);
  free_box->addWidget(free_name_);
  free_box->addStretch(1);
  free_box->addWidget(free_button_);
  pages_->addWidget(free_page);

  // Own Groq key.
  auto* key_page = new QWidget;
  auto* key_box = new QVBoxLayout(key_page);
  key_box->setContentsMargins(20, 18, 20, 18);
  key_box->setSpacing(8);
  // Built once from the shared constant, so the instructions and the placeholder name the same
  // prefix; start_own_key uses that constant in its error text too.
  const QString prefix = QString::fromUtf8(GROQ_KEY_PREFIX.data(), static_cast<int>(GROQ_KEY_PREFIX.size()));
  key_box->addWidget(text_label("Свій ключ Groq", 15, "text", QFont::Bold));
  key_box->addWidget(text_label("Зареєструйся в Groq Console → «API Keys» → «Create API Key» і скопіюй ключ, що "
                                "починається з «" +
                                    prefix + "».\nТоді ліміти визначає Groq, а не ми.",
                                11, "muted"));
  auto* console_button = new QPushButton("🌐  Відкрити Groq Console");
  console_button->setCursor(Qt::PointingHandCursor);
  console_button->setFont(ui_font(11));
  console_button->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                        " border-radius: 8px; padding: 6px 12px; }")
                                    .arg(ui_css("panel2"), ui_css("text"), ui_css("border")));
  key_box->addWidget(console_button, 0, Qt::AlignLeft);
  key_field_ = field(prefix + "…");
  key_field_->setFont(mono_font(12));
  key_field_->setEchoMode(QLineEdit::Password);
  show_key_ = new QCheckBox("Показати ключ");
  show_key_->setStyleSheet(QString("color: %1;").arg(ui_css("muted")));
  key_box->addWidget(key_field_);
  key_box->addWidget(show_key_);
  key_box->addWidget(text_label("Пошта — щоб було як зв'язатись і куди підключити хмару. Розпізнавання все одно "
                                "піде твоїм ключем, повз наш сервер.",
                                10, "muted"));
  key_email_ = field(EMAIL_PLACEHOLDER);
  key_box->addWidget(key_email_);
  key_box->addStretch(1);
  key_button_ = accent_button("Готово, запустити Dorlix");
  key_box->addWidget(key_button_);
  pages_->addWidget(key_page);

  status_ = text_label("", 11, "muted");
  // The window's 620 minus the two side margins of 30 gives 560, so a long message wraps inside
  // the layout.
  status_->setFixedWidth(560);
  root->addWidget(status_);

  connect(free_tab_, &QPushButton::clicked, this, [this] { select_tab(0); });
  connect(key_tab_, &QPushButton::clicked, this, [this] { select_tab(1); });
  connect(free_button_, &QPushButton::clicked, this, &OnboardingDialog::start_free);
  connect(free_email_, &QLineEdit::returnPressed, free_button_, &QPushButton::click);
  connect(free_name_, &QLineEdit::returnPressed, free_button_, &QPushButton::click);
  connect(key_button_, &QPushButton::clicked, this, &OnboardingDialog::start_own_key);
  connect(key_field_, &QLineEdit::returnPressed, key_button_, &QPushButton::click);
  connect(show_key_, &QCheckBox::toggled, this,
          [this](bool on) { key_field_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
  connect(console_button, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, so a missing opener is tested first and ends in the
    // same log line as an opener that reports failure.
    if (!options_.open_url || !options_.open_url(GROQ_CONSOLE_KEYS_URL)) {
      logger(LOG_MAIN)->warn("could not open {}", GROQ_CONSOLE_KEYS_URL);
    }
  });

  // Has to come after the widgets exist: it styles both tab buttons, switches the page and focuses
  // a field.
  select_tab(0);
}

OnboardingDialog::~OnboardingDialog() { *alive_ = false; }

// Index 0 is the free page and 1 the own-key page, which is the order of the addWidget calls on
// pages_ in the constructor. Changing that order means changing the comparisons here as well.
void OnboardingDialog::select_tab(int index) {
  pages_->setCurrentIndex(index);
  const QString active = QString("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; }")
                             .arg(ui_css("accent"), ui_css("on_accent"));
  const QString idle = QString("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; }")
                           .arg(ui_css("panel"), ui_css("muted"));
  free_tab_->setStyleSheet(index == 0 ? active : idle);
  key_tab_->setStyleSheet(index == 1 ? active : idle);
  (index == 0 ? free_email_ : key_field_)->setFocus();
}

void OnboardingDialog::set_status(const QString& text, const char* colour) {
  status_->setText(text);
  status_->setStyleSheet(QString("color: %1; background: transparent;").arg(ui_css(colour)));
}

// Must be called on the GUI thread. The worker lambda copies its arguments and the base address,
// so it never reads the dialog's members; the dialog is touched again only in the functor posted
// to qApp. Exactly one of token and error is meant to count, and callers take an empty error as
// success.
void OnboardingDialog::register_async(const std::string& email, const std::string& name, bool local_key,
                                      const std::function<void(std::string token, std::string error)>& done) {
  QPointer<OnboardingDialog> self(this);
  std::weak_ptr<bool> alive = alive_;
  const std::string base = options_.cloud_url;
  // Set before the worker starts, so a window closed right after the click is already known to
  // have an answer pending.
  registering_ = true;
  start_background("cloud-register", [=] {
    std::string token, error;
    try {
      token = register_cloud_account(email, name, base, local_key);
    } catch (const std::exception& e) {
      error = e.what();
      // An exception with an empty message would look like success to the callbacks, so it gets a
      // text of its own.
      if (error.empty()) error = "невідома помилка";
    }
    // Posting to qApp moves the rest to the GUI thread and needs an event loop running there: the
    // one in exec(), or the one in wait_for_registration once the window has closed.
    QMetaObject::invokeMethod(qApp, [=] {
      // The callbacks capture a raw dialog pointer, so nothing may run once the dialog is gone;
      // the late answer is dropped.
      if (!self || alive.expired()) return;
      self->registering_ = false;
      done(token, error);
      // Runs after done, so outcome_ is filled before the waiting loop is told to quit. The
      // pointer is tested again because done can run code that ends the dialog's life.
      if (self && self->registered_) self->registered_();
    });
  });
}

// The inputs stay disabled until the callback runs. A failure puts back each of the controls
// disabled here, so the user can correct the address and try again.
void OnboardingDialog::start_free() {
  const std::string email = free_email_->text().trimmed().toStdString();
  if (!is_valid_email(email)) {
    set_status("Схоже, у пошті помилка — перевір.", "danger");
    return;
  }
  free_button_->setEnabled(false);
  free_button_->setText("Створюю акаунт…");
  pages_->setEnabled(false);
  key_tab_->setEnabled(false);
  set_status("Зв'язуюсь із сервером…", "muted");
  register_async(email, free_name_->text().trimmed().toStdString(), false,
                 [this](const std::string& token, const std::string& error) {
                   if (!error.empty()) {
                     pages_->setEnabled(true);
                     key_tab_->setEnabled(true);
                     free_button_->setEnabled(true);
                     free_button_->setText("Почати безкоштовно");
                     set_status(QString::fromStdString(error), "danger");
                     return;
                   }
                   // The second field carries the cloud token in this mode, while start_own_key
                   // puts the Groq key there and the token third.
                   outcome_ = {"cloud", token, "", ""};
                   accept();
                 });
}

// Unlike the free tab, a failed registration does not return the user to the form: both branches
// of the callback end with a usable key in outcome_. That is why the page and the free tab are
// never enabled again.
void OnboardingDialog::start_own_key() {
  const std::string key = key_field_->text().trimmed().toStdString();
  const std::string email = key_email_->text().trimmed().toStdString();
  // The key is checked before the address, so when both are wrong the message is about the key.
  if (!is_groq_key(key)) {
    set_status(QString("Ключ Groq починається з «%1».")
                   .arg(QString::fromUtf8(GROQ_KEY_PREFIX.data(), int(GROQ_KEY_PREFIX.size()))),
               "danger");
    return;
  }
  if (!is_valid_email(email)) {
    set_status("Схоже, у пошті помилка.", "danger");
    return;
  }
  pages_->setEnabled(false);
  free_tab_->setEnabled(false);
  set_status("Створюю акаунт…", "muted");
  register_async(email, "", true, [this, key, email](const std::string& token, const std::string& error) {
    if (error.empty()) {
      outcome_ = {"groq", key, token, email};
      accept();
      return;
    }
    // The key alone is enough to run: the missing account is only mentioned.
    logger(LOG_MAIN)->warn("акаунт для свого ключа не створено: {}", error);
    // Set now, so that closing the window during the notice still starts with the key.
    outcome_ = {"groq", key, "", email};
    if (!isVisible()) return;  // closed while waiting: nobody is left to read the notice
    set_status(QString::fromStdString("Акаунт не створено (" + error + "). Запускаю з твоїм ключем."), "muted");
    // Using the dialog as context cancels the timer if the dialog is destroyed first. With the
    // default of 2000 the notice stays for two seconds.
    QTimer::singleShot(options_.own_key_notice_ms, this, [this] { accept(); });
  });
}

// No answer can slip in between this check and loop.exec(): the flag is cleared by a functor on
// this same thread, which cannot run until the loop does. If the own-key notice is already
// showing, the flag is false and the outcome is set, so this returns at once.
void OnboardingDialog::wait_for_registration() {
  if (!registering_) return;
  logger(LOG_MAIN)->info("first-run window closed during registration: waiting for its answer");
  QEventLoop loop;
  registered_ = [&loop] { loop.quit(); };
  loop.exec();
  // The hook refers to the local loop, so it must be cleared before that loop goes out of scope.
  registered_ = nullptr;
}

OnboardingResult _onboarding_dialog(const OnboardingOptions& options) {
  // Widgets need a QApplication; with a plain QCoreApplication, or none at all, creating the
  // dialog would abort the process. The cast fails in both cases and an empty result comes back.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    logger(LOG_MAIN)->warn("no display: the first-run window counts as closed");
    return {};
  }
  OnboardingDialog dialog(options);
  dialog.exec();
  // The wait must precede reading the outcome: if the user closes the window while the account is
  // being made, outcome_ is still empty when exec() returns.
  dialog.wait_for_registration();
  return dialog.outcome();
}

}  // namespace dorlix

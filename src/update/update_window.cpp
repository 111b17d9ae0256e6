#include "update/update_window.h"

#include "core/config.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/threads.h"
#include "shell/theme.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace dorlix {
namespace {
constexpr int WIDTH_PX = 560;
constexpr int HEIGHT_PX = 440;
constexpr int BAR_STEPS = 1000;

QString utf8(const std::string& text) { return QString::fromStdString(text); }

// `colour` is a theme key such as "muted", resolved by ui_css, not a CSS colour itself.
QLabel* make_label(const QString& text, QWidget* parent, const QFont& font, const char* colour) {
  auto* label = new QLabel(text, parent);
  // Server text is never markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setStyleSheet(QString("color: %1; background: transparent;").arg(ui_css(colour)));
  return label;
}
}  // namespace

UpdateWindow::UpdateWindow(QWidget* root, Config& cfg, std::shared_ptr<Updater> updater, UpdateManifest manifest,
                           bool take_focus)
    : QWidget(root, Qt::Window | Qt::WindowStaysOnTopHint),
      cfg_(cfg),
      updater_(std::move(updater)),
      manifest_(std::move(manifest)) {
  setObjectName("update_window");
  setWindowTitle("Dorlix · Оновлення");
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_QuitOnClose, false);
  if (!take_focus) {
    // Window managers such as icewm focus a newly mapped window despite the attribute alone;
    // the dialog has nothing to type into, so the mouse is all it needs.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  }
  setFixedSize(WIDTH_PX, HEIGHT_PX);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, ui_color("bg"));
  setPalette(p);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(26, 22, 26, 22);
  column->setSpacing(10);

  const std::string version = manifest_.version.empty() ? "?" : manifest_.version;
  column->addWidget(make_label(utf8("Dorlix " + version), this, ui_font(21, QFont::Bold), "text"));

  QString have = utf8(std::string("У тебе ") + APP_VERSION);
  if (manifest_.package.size > 0) {
    have +=
        "  ·  завантаження " + QString::number(static_cast<double>(manifest_.package.size) / 1048576.0, 'f', 0) + " МБ";
  }
  auto* have_label = make_label(have, this, ui_font(11), "muted");
  have_label->setObjectName("version_line");
  column->addWidget(have_label);

  auto* notes = new QPlainTextEdit(this);
  notes->setObjectName("notes");
  notes->setReadOnly(true);
  notes->setFont(ui_font(12));
  notes->setPlainText(manifest_.notes.empty() ? QString("Опис змін не вказано.") : utf8(manifest_.notes));
  notes->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                               " padding: 8px; }")
                           .arg(ui_css("panel"), ui_css("text"), ui_css("border")));
  column->addWidget(notes, 1);

  status_ = make_label("", this, ui_font(11), "muted");
  status_->setObjectName("status_line");
  status_->setWordWrap(true);
  column->addWidget(status_);

  bar_ = new QProgressBar(this);
  bar_->setObjectName("progress_bar");
  bar_->setRange(0, BAR_STEPS);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  bar_->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                              " QProgressBar::chunk { background: %2; border-radius: 3px; }")
                          .arg(ui_css("panel2"), ui_css("accent")));
  column->addWidget(bar_);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  install_ = new QPushButton("⬇  Оновити зараз", this);
  install_->setObjectName("install_button");
  install_->setFont(ui_font(13, QFont::Bold));
  install_->setFixedHeight(40);
  install_->setCursor(Qt::PointingHandCursor);
  install_->setStyleSheet(
      QString("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
              " padding: 0 6px; } QPushButton:hover { background: %3; }"
              " QPushButton:disabled { background: %4; color: %5; }")
          .arg(ui_css("accent"), ui_css("on_accent"), ui_css("accent_h"), ui_css("panel2"), ui_css("muted")));
  // The retry text is the longest; the button takes whatever the row leaves.
  install_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(install_, &QPushButton::clicked, this, &UpdateWindow::start_update);
  row->addWidget(install_);

  auto* later = new QPushButton("Пізніше", this);
  later->setObjectName("later_button");
  later->setFont(ui_font(12));
  later->setFixedSize(110, 40);
  later->setCursor(Qt::PointingHandCursor);
  later->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; }"
                               " QPushButton:hover { background: %3; }")
                           .arg(ui_css("panel2"), ui_css("text"), ui_css("border")));
  connect(later, &QPushButton::clicked, this, &QWidget::close);
  row->addWidget(later);

  if (!manifest_.critical) {
    auto* skip = new QPushButton("Пропустити цю версію", this);
    skip->setObjectName("skip_button");
    skip->setFont(ui_font(11));
    skip->setCursor(Qt::PointingHandCursor);
    skip->setFlat(true);
    skip->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: none; padding: 0 2px; }"
                                " QPushButton:hover { color: %2; }")
                            .arg(ui_css("muted"), ui_css("text")));
    connect(skip, &QPushButton::clicked, this, &UpdateWindow::skip_version);
    row->addWidget(skip);
  }
  column->addLayout(row);

  show();
  if (take_focus) {
    raise();
    activateWindow();
  }
}

// A parent can delete the dialog without a close event, so the flag is set here too; after an
// ordinary close this repeats the same store.
UpdateWindow::~UpdateWindow() { closed_->store(true); }

// The deletion that follows comes later; a download finishing meanwhile must already see it.
void UpdateWindow::closeEvent(QCloseEvent* event) {
  closed_->store(true);
  QWidget::closeEvent(event);
}

void UpdateWindow::set_status(const QString& text, const char* colour) {
  status_->setText(text);
  status_->setStyleSheet(QString("color: %1; background: transparent;").arg(ui_css(colour)));
}

void UpdateWindow::skip_version() {
  cfg_.set("update_skip_version", manifest_.version);
  // A failed save is logged and does not keep the dialog open.
  try {
    cfg_.save();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("не зміг зберегти update_skip_version: {}", e.what());
  }
  close();
}

void UpdateWindow::start_update() {
  // A plain bool is enough: it is read and written on the GUI thread only, here, in show_failure
  // and in finish.
  if (busy_) return;
  busy_ = true;
  install_->setEnabled(false);
  install_->setText("Завантажую…");
  set_status("Завантажую інсталятор…", "muted");
  bar_->setValue(0);

  // The job captures copies and shared pointers, not `this`, since it may outlive the dialog. The
  // QPointer is tested and dereferenced only inside posted steps, on the thread that deletes the
  // window.
  QPointer<UpdateWindow> self(this);
  auto updater = updater_;
  start_background("update-download", [self, updater, manifest = manifest_, closed = closed_] {
    try {
      const auto package = updater->download(
          manifest,
          [self](double fraction) {
            // The progress callback runs inside download(), off the GUI thread, so the bar is
            // updated through a posted step.
            post_to_gui([self, fraction] {
              if (self) self->show_progress(fraction);
            });
          },
          closed.get());
      post_to_gui([self, updater, package, sha256 = manifest.package.sha256, closed] {
        // Two states are covered: `self` is null once the dialog is deleted, while `*closed` is
        // already true between the close and that deletion.
        if (!self || *closed) {
          logger(LOG_MAIN)->info("вікно оновлення закрито, пакет не відкриваю: {}", package.string());
          return;
        }
        try {
          // download() has returned and released its slot by now, so install can take it unless
          // another download has started; that case throws and lands in show_failure like a digest
          // mismatch.
          if (updater->install(package, sha256)) {
            self->finish(package);
          } else {
            self->show_failure("інсталятор не запустився");
          }
        } catch (const std::exception& e) {
          self->show_failure(QString::fromStdString(e.what()));
        }
      });
    } catch (const std::exception& e) {
      // Once the dialog is closed, an error of whatever kind is logged as a cancellation, with
      // nobody left to show it to.
      if (*closed) {
        logger(LOG_MAIN)->info("завантаження оновлення скасовано: вікно закрито");
        return;
      }
      logger(LOG_MAIN)->error("завантаження оновлення провалилось: {}", e.what());
      post_to_gui([self, message = QString::fromStdString(e.what())] {
        if (self) self->show_failure(message);
      });
    }
  });
}

void UpdateWindow::show_progress(double fraction) {
  // Clamping keeps a server that sends more than it announced from passing the bar's range. The
  // cast cuts the rest: 0.4567 gives step 456.
  bar_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * BAR_STEPS));
}

// Clearing busy_ and enabling the button go together; with only one of them a retry would be
// ignored or impossible to click.
void UpdateWindow::show_failure(const QString& message) {
  busy_ = false;
  set_status("Не вдалося: " + message, "danger");
  install_->setText("⬇  Спробувати ще раз");
  install_->setEnabled(true);
  bar_->setValue(0);
}

// The path is not needed for the message. Another click runs start_update from the beginning, with
// a fresh download, rather than reopening this package.
void UpdateWindow::finish(const std::filesystem::path&) {
  busy_ = false;
  show_progress(1.0);
  install_->setText("⬇  Оновити зараз");
  // The user may cancel the installer and want it again.
  install_->setEnabled(true);
  set_status("Пакет перевірено й відкрито для встановлення. Після оновлення перезапусти Dorlix.", "accent");
}

}  // namespace dorlix

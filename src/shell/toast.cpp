/*
 * Shows short messages with buttons at the top centre of the screen, or hands them to a fallback
 * when one is set. A request from show_toast or show_toast_replacing goes through the local show,
 * which tries the fallback first and otherwise posts the building of a Toast to the GUI thread.
 * The toast then looks after itself: it closes on its timeout or on a button click, and closing
 * deletes it. A tag links toasts, so a new one closes the previous one with the same tag.
 */
#include "shell/toast.h"

#include "core/gui_thread.h"
#include "core/log.h"
#include "shell/theme.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <mutex>

namespace dorlix {
namespace {
constexpr const char* KEY_COLOR = "#010203";  // shows in the corners where the mask is refused
constexpr int CARD_RADIUS_PX = 18;
constexpr int WRAP_PX = 420;
constexpr int TOP_GAP_PX = 18;
constexpr int BUTTON_H_PX = 34;

std::mutex fallback_mutex;
ToastFallback& fallback_slot() {
  static ToastFallback fallback;
  return fallback;
}

QPushButton* make_button(const ToastAction& action, QWidget* parent) {
  auto* button = new QPushButton(QString::fromStdString(action.label), parent);
  button->setFixedHeight(BUTTON_H_PX);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::NoFocus);
  button->setFont(ui_font(12, action.accented ? QFont::Bold : QFont::Normal));
  button->setObjectName(action.accented ? "accent_button" : "plain_button");
  if (action.accented) {
    button->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                                  " padding: 0 16px; } QPushButton:hover { background: %3; }")
                              .arg(ui_css("accent"), ui_css("on_accent"), ui_css("accent_h")));
  } else {
    button->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                  " border-radius: 10px; padding: 0 16px; } QPushButton:hover { background: %3; }")
                              .arg(ui_css("muted"), ui_css("border"), ui_css("panel2")));
  }
  return button;
}
}  // namespace

// Builds, places and shows the window in one go, then starts its timeout. The root is its Qt
// parent, so the toast also goes when the root is destroyed.
Toast::Toast(QWidget* root, const std::string& text, std::vector<ToastAction> actions, int timeout_ms)
    : QWidget(root, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                        Qt::X11BypassWindowManagerHint) {
  setObjectName("toast");
  setWindowTitle("Dorlix");
  // Like the overlay, a toast must not pull the focus away from where the user types; buttons
  // still take mouse clicks.
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Closing frees the object, so it must be created with new, and a pointer kept past that has to
  // be a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_QuitOnClose, false);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(KEY_COLOR));
  setPalette(p);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* card = new QFrame(this);
  card->setObjectName("card");
  card->setStyleSheet(QString("#card { background: %1; border: 1px solid %2; border-radius: %3px; }")
                          .arg(ui_css("panel"), ui_css("border"))
                          .arg(CARD_RADIUS_PX));
  outer->addWidget(card);

  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* message = new QLabel(QString::fromStdString(text), card);
  message->setObjectName("message");
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  message->setFont(ui_font(13));
  message->setStyleSheet(QString("color: %1; background: transparent; border: none;").arg(ui_css("text")));
  // Wrapped at 420 px, but a short message keeps its own width.
  const QFontMetrics metrics(message->font());
  int natural_px = 0;
  for (const QString& line : message->text().split('\n'))
    natural_px = std::max(natural_px, metrics.horizontalAdvance(line));
  // The longest line sets the width: 200 px gives a 201 px label, 600 px gives 420 and wraps. The
  // spare pixel keeps a line that just fits from wrapping.
  message->setFixedWidth(std::min(WRAP_PX, natural_px + 1));
  auto* text_row = new QHBoxLayout();
  text_row->setContentsMargins(22, 16, 22, 10);
  text_row->addWidget(message, 0, Qt::AlignLeft);
  text_row->addStretch(1);
  column->addLayout(text_row);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(18, 0, 18, 16);
  buttons->setSpacing(4);
  for (ToastAction& action : actions) {
    QPushButton* button = make_button(action, card);
    // make_button has already read the label, so the action can move into the handler, which owns
    // it as long as the connection lasts.
    QObject::connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] { run(action); });
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);

  timeout_timer_ = new QTimer(this);
  timeout_timer_->setSingleShot(true);
  QObject::connect(timeout_timer_, &QTimer::timeout, this, [this] { close(); });

  adjustSize();
  QScreen* screen = root && root->screen() ? root->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->geometry();
    const int free_px = area.width() - width();
    // Halves round down for a card wider than the screen too: -5 px free gives -3, where plain
    // division gives -2.
    move(area.x() + (free_px >= 0 ? free_px / 2 : -((-free_px + 1) / 2)), area.y() + TOP_GAP_PX);
  }
  show();
  raise();
  timeout_timer_->start(timeout_ms);
}

void Toast::run(const ToastAction& action) {
  // The toast is gone before the action runs; `this` lives on until the event loop deletes it.
  const std::function<void()> callback = action.callback;
  close();
  if (!callback) return;
  // An exception must not escape into Qt's event loop, which does not support it.
  try {
    callback();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("toast action failed: {}", e.what());
  } catch (...) {
    logger(LOG_MAIN)->error("toast action failed");
  }
}

void Toast::closeEvent(QCloseEvent* event) {
  // After a button click the timeout must not fire and close the toast again before its deletion.
  timeout_timer_->stop();
  QWidget::closeEvent(event);
}

void Toast::resizeEvent(QResizeEvent* event) {
  // Real rounded corners without a compositor: the X shape extension cuts them out.
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), CARD_RADIUS_PX, CARD_RADIUS_PX);
  // The mask depends on the size, so it is cut anew on each resize; the curves become a polygon
  // with whole-pixel points.
  setMask(QRegion(path.toFillPolygon().toPolygon()));
  QWidget::resizeEvent(event);
}

void set_toast_fallback(ToastFallback fallback) {
  std::lock_guard lock(fallback_mutex);
  // An empty function here turns the program's own toasts back on.
  fallback_slot() = std::move(fallback);
}

namespace {

void show(QWidget* root, const std::string& tag, const std::string& text, std::vector<ToastAction> actions,
          int timeout_ms) {
  ToastFallback fallback;
  {
    std::lock_guard lock(fallback_mutex);
    // Copied so that the call below runs without the lock: a fallback that sets another one would
    // deadlock otherwise.
    fallback = fallback_slot();
  }
  if (fallback) {
    // Runs on the caller's thread, and the tag is not passed on, so nothing is replaced by tag
    // here.
    fallback(text, std::move(actions), timeout_ms);
    return;
  }
  if (!root) return;
  // The root may be destroyed before the posted call runs; the QPointer then reads null and the
  // toast is dropped.
  QPointer<QWidget> guarded_root(root);
  post_to_gui([guarded_root, tag, text, actions = std::move(actions), timeout_ms]() mutable {
    if (!guarded_root) return;
    // The GUI thread's alone, so it needs no lock.
    static std::map<std::string, QPointer<Toast>> tagged;
    try {
      if (!tag.empty()) {
        // The previous toast may have timed out and been deleted already, which leaves a null
        // pointer under its tag.
        if (auto old = tagged.find(tag); old != tagged.end() && old->second) old->second->close();
      }
      auto* toast = new Toast(guarded_root, text, std::move(actions), timeout_ms);
      if (!tag.empty()) tagged[tag] = toast;
    } catch (const std::exception& e) {
      logger(LOG_MAIN)->error("toast failed: {}", e.what());
    }
  });
}

}  // namespace

void show_toast(QWidget* root, const std::string& text, std::vector<ToastAction> actions, int timeout_ms) {
  // Without a tag the toast is not recorded, so later ones leave it open.
  show(root, {}, text, std::move(actions), timeout_ms);
}

void show_toast_replacing(QWidget* root, const std::string& tag, const std::string& text,
                          std::vector<ToastAction> actions, int timeout_ms) {
  show(root, tag, text, std::move(actions), timeout_ms);
}

}  // namespace dorlix

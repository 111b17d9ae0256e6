#include "shell/overlay.h"

#include "core/gui_thread.h"
#include "core/log.h"
#include "shell/overlay_widgets.h"
#include "shell/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include <stdexcept>

namespace dorlix {
namespace {
constexpr const char* TEXT_COLOR = "#e5e9ef";
constexpr double WINDOW_OPACITY = 0.95;

int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

void set_background(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::Window, color);
  widget->setPalette(p);
}
}  // namespace

Overlay::Overlay(std::function<float()> level_source, std::function<void()> on_settings)
    : level_source_(std::move(level_source)), on_settings_(std::move(on_settings)) {
  clock_.start();
}

Overlay::~Overlay() = default;

void Overlay::start() {
  // The focused application must keep receiving keys and the paste: without the focus refusal
  // and showing without activation, a window manager (icewm, for one) hands the X focus to the
  // pill as it appears. Left unmanaged, it also stays out of the taskbar and above other windows.
  root_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                 Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
  root_->setWindowTitle("Dorlix");
  root_->setObjectName("overlay");
  root_->setAttribute(Qt::WA_ShowWithoutActivating);
  root_->setFocusPolicy(Qt::NoFocus);
  root_->setWindowOpacity(WINDOW_OPACITY);
  root_->setAutoFillBackground(true);
  set_background(root_.get(), QColor(kind_colors("idle").background));

  auto* row = new QHBoxLayout(root_.get());
  // 2 px frame around the content, and 10 px above and below every part of it.
  row->setContentsMargins(2, 2 + 10, 2, 2 + 10);
  row->setSpacing(0);
  row->setSizeConstraint(QLayout::SetFixedSize);

  dot_ = new DotView(root_.get());
  wave_view_ = new WaveView(wave_, root_.get());
  text_ = new QLabel(root_.get());
  text_->setObjectName("text");
  text_->setFont(QFont(installed_family({"Segoe UI Variable", FONT_UI}, ui_font().family()), 10));
  text_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  text_->setTextFormat(Qt::PlainText);
  QPalette text_palette = text_->palette();
  text_palette.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  text_->setPalette(text_palette);
  gear_ = new GearLabel([this] { open_settings(); }, root_.get());

  row->addSpacing(12);
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addSpacing(8);
  row->addWidget(wave_view_, 0, Qt::AlignVCenter);
  row->addSpacing(10);
  row->addWidget(text_, 1, Qt::AlignVCenter);
  row->addSpacing(4);
  row->addSpacing(10);
  row->addWidget(gear_, 0, Qt::AlignVCenter);
  row->addSpacing(10);

  pump_timer_ = new QTimer(root_.get());
  pump_timer_->setInterval(PUMP_MS);
  QObject::connect(pump_timer_, &QTimer::timeout, root_.get(), [this] { pump(); });
  animation_timer_ = new QTimer(root_.get());
  animation_timer_->setInterval(FPS_MS);
  animation_timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(animation_timer_, &QTimer::timeout, root_.get(), [this] { animate(); });
  auto_hide_timer_ = new QTimer(root_.get());
  auto_hide_timer_->setSingleShot(true);
  auto_hide_timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(auto_hide_timer_, &QTimer::timeout, root_.get(), [this] { auto_hide(); });

  root_->hide();
  started_.store(true, std::memory_order_release);
  // Statuses queued before the window existed.
  if (!board_.queue_empty()) pump_timer_->start();
}

void Overlay::show(const std::string& kind, const std::string& text, int auto_hide_ms) {
  if (board_.push({kind, text, auto_hide_ms})) wake_pump();
}

void Overlay::hide() {
  if (board_.push({HIDE_KIND, "", 0})) wake_pump();
}

void Overlay::wake_pump() {
  if (!started_.load(std::memory_order_acquire)) return;  // start() looks at the queue itself
  QTimer* timer = pump_timer_;
  // Any thread: the timer is started on its own (GUI) thread; the first pump still comes one
  // period after the first entry, so entries queued together are applied together.
  QMetaObject::invokeMethod(
      timer,
      [timer] {
        if (!timer->isActive()) timer->start();
      },
      Qt::QueuedConnection);
}

void Overlay::set_level_source(std::function<float()> level_source) {
  std::lock_guard lock(callbacks_mutex_);
  level_source_ = std::move(level_source);
}

void Overlay::set_settings_callback(std::function<void()> on_settings) {
  std::lock_guard lock(callbacks_mutex_);
  on_settings_ = std::move(on_settings);
}

void Overlay::pump() {
  const bool applied = board_.pump(clock_.elapsed()) > 0;
  // The precise timer may still fire a millisecond early; the next pump catches that.
  const bool expired = board_.expire(clock_.elapsed());
  if (applied || expired) {
    render();
    sync_auto_hide_timer();
  }
  // An entry pushed after this check finds the queue empty and wakes the pump again.
  if (board_.queue_empty()) pump_timer_->stop();
}

void Overlay::auto_hide() {
  if (board_.expire(clock_.elapsed())) render();
  sync_auto_hide_timer();
}

void Overlay::sync_auto_hide_timer() {
  if (auto auto_hide_at = board_.hide_at_ms()) {
    const qint64 remaining = std::max<qint64>(0, *auto_hide_at - clock_.elapsed());
    auto_hide_timer_->start(static_cast<int>(remaining));
  } else {
    auto_hide_timer_->stop();
  }
}

void Overlay::render() {
  if (!board_.visible()) {
    animation_timer_->stop();
    root_->hide();
    return;
  }
  const KindColors& colors = kind_colors(board_.kind());
  set_background(root_.get(), QColor(colors.background));
  dot_->set_color(QColor(colors.foreground));
  wave_view_->set_color(QColor(colors.foreground));
  text_->setText(QString::fromStdString(board_.text()));

  root_->adjustSize();
  QScreen* screen = root_->screen() ? root_->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->geometry();
    const QSize size = root_->size();
    root_->move(area.x() + floor_half(area.width() - size.width()),
                area.y() + area.height() - size.height() - BOTTOM_GAP_PX);
  }
  root_->show();
  root_->raise();
  if (!animation_timer_->isActive()) animation_timer_->start();
}

void Overlay::animate() {
  if (!board_.visible()) return;
  try {
    const double now_s = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    wave_.frame(board_.kind(), board_.kind() == "recording" ? read_level() : 0.0, now_s);
    wave_view_->update();
  } catch (...) {
    // A bad frame is skipped; the next one comes anyway.
  }
}

float Overlay::read_level() {
  std::lock_guard lock(callbacks_mutex_);
  return level_source_ ? level_source_() : 0.0f;
}

void Overlay::open_settings() {
  std::function<void()> callback;
  {
    std::lock_guard lock(callbacks_mutex_);
    callback = on_settings_;
  }
  if (!callback) return;
  try {
    callback();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("settings from overlay failed: {}", e.what());
  } catch (...) {
    logger(LOG_MAIN)->error("settings from overlay failed");
  }
}

std::unique_ptr<Overlay> create_overlay(std::function<float()> level_source, std::function<void()> on_settings) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) throw std::runtime_error("немає графічного застосунку (дисплей недоступний)");
  if (!on_gui_thread()) throw std::runtime_error("overlay створюється лише в головному потоці");
  if (!QGuiApplication::primaryScreen()) throw std::runtime_error("немає жодного екрана");

  apply_theme(*app);
  // The program has no main window: closing a toast or hiding the pill must never end it.
  app->setQuitOnLastWindowClosed(false);
  auto overlay = std::make_unique<Overlay>(std::move(level_source), std::move(on_settings));
  overlay->start();
  return overlay;
}

}  // namespace dorlix

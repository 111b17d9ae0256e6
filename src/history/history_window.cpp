/*
 * Shows the dictation history as a searchable list and rebuilds the whole list from the store on
 * each redraw. Typing, pinning, retrying and focusing all end in redraw, so the rows hold no state
 * that must be kept in step with the index. Retries and playback run on background threads and
 * come back through post_to_gui, because widgets belong to the GUI thread. The window deletes
 * itself on close, so work that may outlast it holds a QPointer and tests it before use.
 */
#include "history/history_window.h"

#include "audio/wav.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/threads.h"
#include "history/dictation_store.h"
#include "platform/clipboard.h"
#include "platform/shell_open.h"
#include "platform/sound_output.h"
#include "shell/theme.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dorlix {

const std::map<std::string, std::string> STATUS_ICON = {
    {"ok", "✓"}, {"pending", "…"}, {"failed", "×"}, {"empty", "—"}, {"recovered", "↩"}};
const std::map<std::string, std::string> STATUS_COLOR = {
    {"ok", "accent"}, {"pending", "blue"}, {"failed", "danger"}, {"empty", "muted"}, {"recovered", "ai"}};

namespace {

// The index is text on disk, so a key can be missing or hold another type; both give an empty
// string, which the callers treat as no value.
std::string string_field(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool pinned(const Json& record) {
  auto it = record.find("pinned");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

QLabel* plain_label(const QString& text, int size, QFont::Weight weight, const QString& fg) {
  auto* l = new QLabel(text);
  // Dictated text and server errors are shown as they are, never as markup.
  l->setTextFormat(Qt::PlainText);
  l->setFont(ui_font(size, weight));
  l->setStyleSheet(QString("color: %1; background: transparent;").arg(fg));
  return l;
}

QPushButton* small_button(const QString& text, const QString& fg, int w = 36, int h = 30) {
  auto* b = new QPushButton(text);
  b->setFixedSize(w, h);
  b->setFont(ui_font(12));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }"
                           "QPushButton:hover { background: %3; }")
                       .arg(ui_css("panel2"), fg, ui_css("border")));
  return b;
}

}  // namespace

std::string status_icon(const std::string& status) {
  auto it = STATUS_ICON.find(status);
  return it == STATUS_ICON.end() ? "?" : it->second;
}

std::string status_color(const std::string& status) {
  auto it = STATUS_COLOR.find(status);
  return it == STATUS_COLOR.end() ? "muted" : it->second;
}

// Cutting at 19 characters drops whatever follows the seconds in an id. Only the first two dashes
// become dots, so 2025-03-01_14-05-09 keeps the dashes of its time; an id with fewer dashes ends
// the loop early.
std::string history_time(const std::string& id) {
  QString time = QString::fromStdString(id).left(19).replace('_', ' ');
  for (int i = 0; i < 2; ++i) {
    const qsizetype dash = time.indexOf('-');
    if (dash < 0) break;
    time.replace(dash, 1, QString::fromUtf8("·"));
  }
  return time.toStdString();
}

std::string history_preview(const Json& record, const std::string& highlight) {
  const QString text = QString::fromStdString(string_field(record, "text")).trimmed();
  QString preview = text.isEmpty() ? QString::fromStdString(string_field(record, "error")) : text;
  // The pair goes first: replacing the two characters one at a time would turn a Windows line end
  // into two spaces.
  preview.replace("\r\n", " ").replace('\n', ' ').replace('\r', ' ');
  if (!highlight.empty() && !text.isEmpty()) {
    // A match past position 40 moves the start to 30 characters before it: one at 100 gives a
    // preview that begins at 70, behind an ellipsis. A record found by its id alone may have no
    // match in the text; indexOf then gives -1 and the preview starts at the beginning.
    const qsizetype at = preview.indexOf(QString::fromStdString(highlight), 0, Qt::CaseInsensitive);
    if (at > 40) preview = QString::fromUtf8("…") + preview.mid(at - 30);
  }
  if (preview.size() > PREVIEW_CHARS) preview = preview.left(PREVIEW_CHARS - 3) + QString::fromUtf8("…");
  if (preview.trimmed().isEmpty()) preview = "(тиша)";
  return preview.toStdString();
}

// The partition is stable and does not sort: newest first inside each group holds only because the
// store returns records in that order.
std::vector<Json> order_pinned_first(std::vector<Json> records) {
  std::stable_partition(records.begin(), records.end(), [](const Json& r) { return pinned(r); });
  return records;
}

HistoryWindow::HistoryWindow(QWidget* root, DictationStore& store, RetryDictation retry)
    : QWidget(root, Qt::Window | Qt::WindowStaysOnTopHint), store_(store), retry_(std::move(retry)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Dorlix · Історія диктувань");
  resize(800, 640);
  setMinimumSize(640, 480);
  setAutoFillBackground(true);
  setStyleSheet(QString("HistoryWindow { background: %1; }").arg(ui_css("bg")));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame();
  header->setFixedHeight(48);
  header->setStyleSheet(QString("background: %1;").arg(ui_css("panel")));
  auto* header_layout = new QHBoxLayout(header);
  header_layout->setContentsMargins(16, 0, 16, 0);
  header_layout->addWidget(plain_label("📜  Історія диктувань", 14, QFont::Bold, ui_css("text")));
  header_layout->addStretch(1);
  auto* refresh = small_button("Оновити", ui_css("text"), 100, 30);
  refresh->setFont(ui_font(11));
  connect(refresh, &QPushButton::clicked, this, [this] { redraw(); });
  header_layout->addWidget(refresh);
  outer->addWidget(header);

  auto* line = new QFrame();
  line->setFixedHeight(2);
  line->setStyleSheet(QString("background: %1;").arg(ui_css("accent")));
  outer->addWidget(line);

  auto* search_row = new QHBoxLayout();
  search_row->setContentsMargins(16, 10, 16, 4);
  search_row->setSpacing(6);
  search_ = new QLineEdit();
  search_->setFixedHeight(38);
  search_->setFont(ui_font(12));
  search_->setPlaceholderText("🔍  Пошук у текстах диктувань…");
  search_->setStyleSheet(QString("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px; "
                                 "padding: 0 10px; color: %3; }")
                             .arg(ui_css("panel2"), ui_css("border"), ui_css("text")));
  search_row->addWidget(search_, 1);
  clear_ = new QPushButton("×");
  clear_->setFixedSize(36, 38);
  clear_->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: none; border-radius: 8px; }"
                                "QPushButton:hover { background: %2; }")
                            .arg(ui_css("muted"), ui_css("panel2")));
  connect(clear_, &QPushButton::clicked, search_, &QLineEdit::clear);
  search_row->addWidget(clear_);
  outer->addLayout(search_row);

  count_ = plain_label("", 10, QFont::Normal, ui_css("muted"));
  count_->setContentsMargins(16, 0, 16, 4);
  outer->addWidget(count_);

  auto* scroll = scroll_ = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget();
  list_layout_ = new QVBoxLayout(list_);
  list_layout_->setContentsMargins(16, 4, 16, 12);
  list_layout_->setSpacing(4);
  scroll->setWidget(list_);
  outer->addWidget(scroll, 1);

  debounce_ = new QTimer(this);
  debounce_->setSingleShot(true);
  debounce_->setInterval(SEARCH_DEBOUNCE_MS);
  connect(debounce_, &QTimer::timeout, this, [this] { redraw(); });
  // Restarting a single-shot timer cancels the redraw still waiting.
  connect(search_, &QLineEdit::textChanged, debounce_, qOverload<>(&QTimer::start));

  // Comes last because redraw uses search_, count_ and list_layout_, which are null until the
  // lines above have run.
  redraw();
}

void HistoryWindow::redraw() {
  ++redraws_;
  // takeAt hands over the layout item, which must be deleted here, but not its widget. The widget
  // goes through deleteLater because redraw can run inside a click on one of the row's own
  // buttons, pin or retry, and deleting that button at once would destroy the sender while its
  // signal is still being delivered.
  while (QLayoutItem* item = list_layout_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The old rows still exist until the event loop deletes them; clearing both indexes now keeps
  // row and row_button from returning one.
  row_ids_.clear();
  rows_.clear();

  const std::string query = search_->text().trimmed().toStdString();
  std::vector<Json> records = query.empty() ? store_.list_recent(HISTORY_ROWS) : store_.search(query, HISTORY_ROWS);
  // The code below reads and writes records by key, so a line that holds JSON of another kind is
  // dropped before it is counted or drawn.
  std::erase_if(records, [](const Json& r) { return !r.is_object(); });
  const std::size_t total = store_.list_recent(1000000).size();
  int pinned_count = 0;
  for (const auto& r : records) pinned_count += pinned(r) ? 1 : 0;
  QString count;
  if (!query.empty()) {
    count = QString("Знайдено: %1 з %2").arg(records.size()).arg(total);
  } else {
    count = QString("Показано %1 з %2").arg(records.size()).arg(total);
    if (pinned_count > 0) count += QString(" · закріплено %1").arg(pinned_count);
  }
  count_->setText(count);

  if (records.empty()) {
    QLabel* hint = plain_label(query.empty() ? "Поки немає диктувань.\nЗатисни Right Alt і скажи щось."
                                             : "Нічого не знайдено за запитом.\nСпробуй інші слова.",
                               12, QFont::Normal, ui_css("muted"));
    hint->setAlignment(Qt::AlignLeft);
    list_layout_->addWidget(hint);
  } else {
    for (Json& record : order_pinned_first(std::move(records))) {
      const std::string id = string_field(record, "id");
      // Changes the fetched copy, not the store. The old error is blanked too, or a record without
      // text would show the pending icon next to the failure of the previous attempt.
      if (retrying_.count(id)) {
        record["status"] = "pending";
        record["error"] = "";
      }
      QWidget* row = build_row(record, query);
      list_layout_->addWidget(row);
      row_ids_.push_back(id);
      rows_[id] = row;
    }
  }
  list_layout_->addStretch(1);
}

QWidget* HistoryWindow::build_row(const Json& record, const std::string& highlight) {
  const std::string id = string_field(record, "id");
  const std::string status = string_field(record, "status");
  const bool is_pinned = pinned(record);
  auto* frame = new QFrame();
  // QLabel is itself a QFrame, so a style for QFrame alone would give the labels inside the row
  // its border and background as well; the object name limits it to the frame.
  frame->setObjectName("row");
  const QString background = is_pinned ? QString("#17231c") : ui_css("panel");
  // A record without an id reads as an empty string, the same as focused_ when nothing is focused;
  // the first test keeps such a row from being outlined.
  const bool focused = !focused_.empty() && id == focused_;
  if (focused) {
    frame->setStyleSheet(QString("QFrame#row { background: %1; border: 2px solid %2; border-radius: 12px; }")
                             .arg(background, ui_css("accent")));
  } else {
    frame->setStyleSheet(QString("QFrame#row { background: %1; border-radius: 12px; }").arg(background));
  }
  auto* layout = new QVBoxLayout(frame);
  // The border of a focused row takes its room from the margins, so its text stays in line.
  const int inset = focused ? 2 : 0;
  layout->setContentsMargins(10 - inset, 8 - inset, 10 - inset, 8 - inset);
  auto* top = new QHBoxLayout();
  QLabel* icon =
      plain_label(QString::fromStdString(status_icon(status)), 15, QFont::Bold, ui_css(status_color(status)));
  icon->setObjectName("status_icon");
  icon->setFixedWidth(24);
  top->addWidget(icon);
  top->addWidget(plain_label(QString::fromStdString(history_time(id)), 11, QFont::Bold, ui_css("text")));
  const Json duration = record.value("duration", Json(0.0));
  const double seconds = duration.is_number() ? duration.get<double>() : 0.0;
  top->addWidget(plain_label("   " + QString::number(seconds, 'f', 1) + " c", 10, QFont::Normal, ui_css("muted")));
  top->addStretch(1);

  const std::string text = string_field(record, "text");
  if (!text.empty()) {
    auto* copy = small_button("📋", ui_css("text"));
    connect(copy, &QPushButton::clicked, this, [text] { set_clipboard_text(text); });
    top->addWidget(copy);
  }
  // The play button appears only for a file that own_audio_file accepts and that exists now. It
  // carries the id, not the path, so play checks both again when clicked.
  const auto audio = store_.own_audio_file(string_field(record, "file"));
  if (audio && std::filesystem::exists(*audio)) {
    auto* play_button = small_button("▶", ui_css("accent"));
    connect(play_button, &QPushButton::clicked, this, [this, id] { play(id); });
    top->addWidget(play_button);
  }
  auto* retry_button = small_button("🔄", ui_css("blue"));
  connect(retry_button, &QPushButton::clicked, this, [this, id] { retry(id); });
  top->addWidget(retry_button);
  auto* pin = small_button(is_pinned ? "⭐" : "☆", is_pinned ? ui_css("warn") : ui_css("muted"));
  connect(pin, &QPushButton::clicked, this, [this, id] {
    store_.toggle_pinned(id);
    redraw();
  });
  top->addWidget(pin);
  layout->addLayout(top);

  QLabel* preview =
      plain_label(QString::fromStdString(history_preview(record, highlight)), 12, QFont::Normal, "#c6ccd6");
  preview->setObjectName("preview");
  preview->setWordWrap(true);
  preview->setMaximumWidth(620);
  layout->addWidget(preview);
  return frame;
}

QWidget* HistoryWindow::row(const std::string& id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second;
}

QPushButton* HistoryWindow::row_button(const std::string& id, const QString& text) const {
  QWidget* r = row(id);
  if (!r) return nullptr;
  for (auto* b : r->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

void HistoryWindow::retry(const std::string& id) {
  if (id.empty() || !retry_) return;
  // A count, not a flag: with two retries of one id running, the first to end brings it from 2 to
  // 1 and the row stays pending until the second brings it to 0.
  ++retrying_[id];
  redraw();
  QPointer<HistoryWindow> self(this);
  // The worker owns copies of the id and the callback, as the window may be closed while it runs.
  // It only passes self on; the pointer is tested on the GUI thread, where the window is
  // destroyed.
  start_background("history-retry", [self, id, retry = retry_] {
    try {
      retry(id);
    } catch (const std::exception& e) {
      logger(LOG_MAIN)->error("history retry failed: {}", e.what());
    }
    // Reached after a retry that threw a standard exception too, because the catch comes before
    // the post; otherwise the row would stay pending.
    post_to_gui([self, id] {
      if (!self) return;
      if (--self->retrying_[id] <= 0) self->retrying_.erase(id);
      self->redraw();
    });
  });
}

void HistoryWindow::focus_record(const std::string& id) {
  // Set before the redraw, which draws the outline, and kept through later redraws until another
  // record is focused.
  focused_ = id;
  if (!row(id)) {
    // The search finds ids too; set without the debounce, which would only draw the same again.
    const QSignalBlocker quiet(search_);
    search_->setText(QString::fromStdString(id));
  }
  redraw();
  QPointer<HistoryWindow> self(this);
  // Waits for the next turn of the event loop, so the rows made by redraw can take part in layout.
  // The row is looked up again by id because another redraw may have replaced it by then.
  QTimer::singleShot(0, this, [self, id] {
    if (!self) return;
    QWidget* r = self->row(id);
    if (!r) return;
    // The scroll area sizes the list when it hears of the new rows; it must have before it scrolls.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    self->scroll_->ensureWidgetVisible(r, 0, 12);
  });
}

void HistoryWindow::play(const std::string& id) {
  // Reads the record afresh, since retention may have removed it after the row was drawn; a
  // missing record or file ends the call silently.
  const auto record = store_.get(id);
  if (!record) return;
  const auto audio = store_.own_audio_file(string_field(*record, "file"));
  if (!audio || !std::filesystem::exists(*audio)) return;
  play_dictation_audio(audio->string());
}

void play_dictation_audio(const std::string& path) {
  start_background("play-wav", [path] {
    std::string first_error;
    try {
      std::ifstream in(path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      const std::string wav = bytes.str();
      const WavView view = parse_wav(wav);
      play_pcm(view.pcm, view.info.rate, view.info.channels, view.info.sample_width);
      // Only a failure goes past this point, so the file is not opened a second time in another
      // program after it has played.
      return;
    } catch (const std::exception& e) {
      first_error = e.what();
    }
    post_to_gui([path, first_error] {
      if (shell_open(path)) return;
      logger(LOG_MAIN)->error("не зміг програти {}: {}", path, first_error);
    });
  });
}

}  // namespace dorlix

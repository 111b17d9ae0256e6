/*
 * Shows a window for asking questions about archived meetings and, when a reprocess callback is
 * given, for running the full pass again on one transcript. A question goes from the input field
 * to a background thread; the answer or the error text comes back through the GUI event loop into
 * the output. Reprocessing takes the same route, with progress messages on the way. The worker
 * threads hold their own copies of the archive or the callback and reach the window only in queued
 * calls, after a check that it still exists.
 */
#include "meeting_ui/archive_chat_window.h"

#include "core/log.h"
#include "core/threads.h"
#include "meeting/archive_chat.h"
#include "meeting_ui/live_transcript.h"
#include "shell/theme.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace dorlix {
namespace {}  // namespace

// Builds the whole window and shows it, so creating the object is enough to open it. With a root
// it is still a separate top-level window because of Qt::Window, but it is destroyed along with
// that root. archive_chat must not be null: its meetings are counted here.
ArchiveChatWindow::ArchiveChatWindow(QWidget* root, std::shared_ptr<const ArchiveChat> archive_chat,
                                     ArchiveReprocess reprocess)
    : QWidget(root, Qt::Window), chat_(std::move(archive_chat)), reprocess_(std::move(reprocess)) {
  setObjectName("archive_chat");
  setWindowTitle("Dorlix · Chat з архівом зустрічей");
  // Closing frees the object, so background work must not keep a plain pointer to it.
  setAttribute(Qt::WA_DeleteOnClose);
  // Without this, closing it as the last open window could end the application.
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(720, 740);
  setMinimumSize(560, 520);
  // The id selector keeps this background off the child widgets; a bare rule would reach them too.
  setStyleSheet(QString("#archive_chat { background: %1; }").arg(ui_css("bg")));
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, ui_color("bg"));
  setPalette(p);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame(this);
  header->setObjectName("header");
  header->setFixedHeight(48);
  header->setStyleSheet(QString("#header { background: %1; border: none; }").arg(ui_css("panel")));
  auto* head = new QHBoxLayout(header);
  head->setContentsMargins(16, 0, 16, 0);
  auto* title = new QLabel("💬  Chat з архівом", header);
  title->setFont(ui_font(14, QFont::Bold));
  title->setStyleSheet(QString("color: %1;").arg(ui_css("text")));
  count_ = new QLabel(QString::number(chat_->list_meetings().size()) + " зустрічей в архіві", header);
  count_->setFont(ui_font(11));
  count_->setStyleSheet(QString("color: %1;").arg(ui_css("muted")));
  head->addWidget(title);
  head->addStretch(1);
  // The button and its status label exist only with a callback; the methods that use them check
  // for that first.
  if (reprocess_.run) {
    const QString name = QString::fromStdString(reprocess_.transcript.filename().string());
    reprocess_status_ = new QLabel(header);
    // Progress text comes from the callback; as plain text, a character such as < is shown rather
    // than read as markup.
    reprocess_status_->setTextFormat(Qt::PlainText);
    reprocess_status_->setFont(ui_font(10));
    reprocess_status_->setStyleSheet(QString("color: %1;").arg(ui_css("muted")));
    reprocess_status_->hide();
    reprocess_btn_ = new QPushButton("🔄 Переобробити", header);
    reprocess_btn_->setFixedHeight(30);
    reprocess_btn_->setFont(ui_font(11, QFont::Bold));
    reprocess_btn_->setCursor(Qt::PointingHandCursor);
    reprocess_btn_->setFocusPolicy(Qt::NoFocus);
    reprocess_btn_->setToolTip("Ще раз зробити чистовий транскрипт останньої зустрічі (" + name +
                               ") зі збереженого запису");
    reprocess_btn_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 9px;"
                                          " padding: 0 12px; } QPushButton:hover { background: %3; }"
                                          " QPushButton:disabled { color: %4; }")
                                      .arg(ui_css("panel2"), ui_css("text"), ui_css("border"), ui_css("muted")));
    connect(reprocess_btn_, &QPushButton::clicked, this, [this] { _reprocess(); });
    head->addWidget(reprocess_status_);
    head->addSpacing(8);
    head->addWidget(reprocess_btn_);
    head->addSpacing(12);
  }
  head->addWidget(count_);
  outer->addWidget(header);
  auto* accent = new QFrame(this);
  accent->setFixedHeight(2);
  accent->setStyleSheet(QString("background: %1; border: none;").arg(ui_css("accent")));
  outer->addWidget(accent);

  auto* card = new QFrame(this);
  card->setObjectName("out_card");
  card->setStyleSheet(QString("#out_card { background: %1; border-radius: 14px; }").arg(ui_css("panel")));
  auto* card_inner = new QVBoxLayout(card);
  card_inner->setContentsMargins(8, 8, 8, 8);
  output_ = new QTextEdit(card);
  output_->setAcceptRichText(false);
  output_->setFont(ui_font(11));
  output_->setFrameShape(QFrame::NoFrame);
  output_->setCursorWidth(0);
  output_->setStyleSheet(QString("QTextEdit { background: %1; color: %2; border: none; padding: 8px 10px; }"
                                 " QScrollBar:vertical { background: %1; width: 10px; }"
                                 " QScrollBar::handle:vertical { background: %3; border-radius: 4px; }"
                                 " QScrollBar::handle:vertical:hover { background: %4; }")
                             .arg(ui_css("panel"), ui_css("text"), ui_css("panel2"), ui_css("border")));
  card_inner->addWidget(output_);
  auto* card_wrap = new QHBoxLayout();
  card_wrap->setContentsMargins(12, 8, 12, 8);
  card_wrap->addWidget(card);
  outer->addLayout(card_wrap, 1);

  auto* hints = new QHBoxLayout();
  hints->setContentsMargins(12, 0, 12, 4);
  hints->setSpacing(6);
  for (int i = 0; i < 3; ++i) {
    auto* hint = new QPushButton(HINTS[i], this);
    hint->setFixedHeight(28);
    hint->setFont(ui_font(10));
    hint->setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus where it was, so with the cursor in the question field
    // Enter can send the hint at once.
    hint->setFocusPolicy(Qt::NoFocus);
    hint->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                " border-radius: 14px; padding: 0 10px; } QPushButton:hover { background: %3; }")
                            .arg(ui_css("muted"), ui_css("border"), ui_css("panel2")));
    // Only fills the field, replacing what was typed; sending still takes Enter or the button. i
    // is captured by value because the loop variable is gone by the time of the click.
    connect(hint, &QPushButton::clicked, this, [this, i] { question_->setText(HINTS[i]); });
    hints_[i] = hint;
    hints->addWidget(hint);
  }
  hints->addStretch(1);
  outer->addLayout(hints);

  auto* ask_row = new QHBoxLayout();
  ask_row->setContentsMargins(12, 4, 12, 12);
  ask_row->setSpacing(8);
  question_ = new QLineEdit(this);
  question_->setFixedHeight(42);
  question_->setFont(ui_font(12));
  question_->setPlaceholderText("Спитай щось про свої зустрічі…");
  question_->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                   " padding: 0 10px; }")
                               .arg(ui_css("panel2"), ui_css("text"), ui_css("border")));
  connect(question_, &QLineEdit::returnPressed, this, [this] { _ask(); });
  ask_ = new QPushButton("✨ Спитати", this);
  ask_->setFixedHeight(42);
  ask_->setFont(ui_font(12, QFont::Bold));
  ask_->setCursor(Qt::PointingHandCursor);
  ask_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                              " padding: 0 14px; } QPushButton:hover { background: %3; }")
                          .arg(ui_css("accent"), ui_css("on_accent"), ui_css("accent_h")));
  connect(ask_, &QPushButton::clicked, this, [this] { _ask(); });
  ask_row->addWidget(question_, 1);
  ask_row->addWidget(ask_);
  outer->addLayout(ask_row);

  append("Постав питання до архіву своїх зустрічей.\n\n", false);
  show();
  question_->setFocus();
}

// Adds text at the end of the document through a separate cursor and scrolls down to it. The
// format is set in full each time, so a bold question does not carry its look into the answer
// after it.
void ArchiveChatWindow::append(const QString& text, bool question_style) {
  QTextCharFormat format;
  format.setForeground(ui_color(question_style ? "ai" : "text"));
  format.setFontWeight(question_style ? QFont::Bold : QFont::Normal);
  format.setFontPointSize(11);
  format.setProperty(LiveTranscript::STYLE_PROPERTY, question_style ? QStringLiteral("q") : QStringLiteral("a"));
  QTextCursor cursor(output_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text, format);
  output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
}

// Enter and the button both land here. The search blocks until it has an answer, so it runs on
// "archive-ask" and the window stays responsive. A field with only spaces starts nothing and is
// left as it is; "  budget " is trimmed, shown as "❓ budget" and followed by the waiting line.
void ArchiveChatWindow::_ask() {
  const QString question = question_->text().trimmed();
  if (question.isEmpty()) return;
  question_->clear();
  append("\n❓ " + question + "\n", true);
  append("… шукаю по архіву...\n", false);
  QPointer<ArchiveChatWindow> self(this);
  // Copying the shared pointer keeps the archive alive if the window closes first. this is not
  // captured; self is the only way back.
  start_background("archive-ask", [self, chat = chat_, q = question.toStdString()] {
    std::string answer;
    try {
      answer = chat->ask(q);
    } catch (const std::exception& e) {
      logger(LOG_MTG)->error("archive ask failed: {}", e.what());
      // The error text takes the answer's path, so a failed search also ends with something shown.
      answer = std::string("Помилка: ") + e.what();
    }
    // The window may close mid-question; then the answer has nowhere to go.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, answer] {
          // Checked on the GUI thread, where the window is also destroyed, so it cannot vanish
          // between the check and the call.
          if (self) self->_show_answer(answer);
        },
        Qt::QueuedConnection);
  });
}

void ArchiveChatWindow::_show_answer(const std::string& answer) {
  QTextDocument* doc = output_->document();
  // The text ends with a line end, so its last line is empty and the placeholder is the one before.
  QTextBlock last = doc->lastBlock();
  QTextBlock second_last = last.previous();
  // A document of a single line has no previous block; then nothing is removed and the answer is
  // only appended.
  if (second_last.isValid()) {
    QTextCursor cursor(doc);
    cursor.setPosition(second_last.position());
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  append("\n💬 " + QString::fromStdString(answer) + "\n\n", false);
}

// Starts a pass on "archive-reprocess" and returns at once. The callback is checked first because
// without it there is no button to ask. The disabled button doubles as the busy flag: it stays off
// until _show_reprocess_outcome, so this window cannot start a second pass meanwhile.
void ArchiveChatWindow::_reprocess() {
  if (!reprocess_.run || !reprocess_btn_->isEnabled()) return;
  reprocess_btn_->setEnabled(false);
  reprocess_btn_->setText("…");
  _show_reprocess_progress("Переобробляю " + reprocess_.transcript.filename().string() + "…");
  QPointer<ArchiveChatWindow> self(this);
  // The window may close mid-pass; the pass still finishes and leaves its result on disk.
  const auto to_window = [self](std::function<void(ArchiveChatWindow&)> what) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, what = std::move(what)] {
          if (self) what(*self);
        },
        Qt::QueuedConnection);
  };
  start_background("archive-reprocess", [run = reprocess_.run, to_window] {
    FullPassOutcome outcome;
    try {
      // Progress reported from this thread is queued ahead of the outcome, so it cannot bring the
      // status label back after the outcome has hidden it.
      outcome = run([to_window](const std::string& text) {
        to_window([text](ArchiveChatWindow& w) { w._show_reprocess_progress(text); });
      });
    } catch (const std::exception& e) {
      logger(LOG_MTG)->error("archive reprocess failed: {}", e.what());
      outcome.result = FullPassOutcome::Result::failed;
      outcome.error = e.what();
      // The exception does not tell what became of the recordings; counting them as kept leaves
      // the button visible for another try.
      outcome.recordings_kept = true;
    }
    to_window([outcome](ArchiveChatWindow& w) { w._show_reprocess_outcome(outcome); });
  });
}

void ArchiveChatWindow::_show_reprocess_progress(const std::string& text) {
  if (!reprocess_status_) return;
  reprocess_status_->setText(QString::fromStdString(text));
  reprocess_status_->show();
}

// Ends what _reprocess began: the result goes into the output and the header returns to its idle
// look. When full_pass_note has no text for the outcome, a general "finished" line stands in.
void ArchiveChatWindow::_show_reprocess_outcome(const FullPassOutcome& outcome) {
  if (!reprocess_btn_) return;
  const std::string name = reprocess_.transcript.filename().string();
  const std::string note = full_pass_note(outcome).value_or("Переобробка завершилась.");
  append(QString::fromStdString("\n🔄 " + name + "\n" + note + "\n\n"), false);
  reprocess_status_->hide();
  reprocess_btn_->setText("🔄 Переобробити");
  reprocess_btn_->setEnabled(true);
  // With no recordings left there is nothing to run again, so the button disappears.
  reprocess_btn_->setVisible(outcome.recordings_kept);
}

}  // namespace dorlix

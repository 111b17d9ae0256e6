#pragma once

#include "meeting/summary_prompts.h"
#include "meeting_flow/meeting_flow.h"

#include <QElapsedTimer>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QHBoxLayout;
class QTimer;

namespace dorlix {

class LiveTranscript;
class MeetingDialogs;

// What the user wrote in the notes field: the hint the field starts with is never notes, even
// when the user typed around it.
std::string notes_without_hint(const QString& text);

// The dot of the bar: a filled circle whose colour tests can read.
class RecordingDot : public QWidget {
 public:
  explicit RecordingDot(QWidget* parent);
  void set_color(const QColor& color);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// The floating panel of a running meeting. Other threads reach it only through its event queue
// (`events()`), which the pump applies every 100 ms on the GUI thread.
class MeetingWindow : public QWidget {
 public:
  static constexpr int WIDTH = 800;
  static constexpr int HEIGHT = 520;
  static constexpr int COLLAPSED_HEIGHT = 74;
  static constexpr int PUMP_MS = 100;
  static constexpr int TICK_MS = 500;

  // GUI thread. `dialogs` answers the export's questions (the real ones when null).
  MeetingWindow(QWidget* root, MeetingWindowSpec spec, std::vector<SummaryRecipe> recipes,
                MeetingDialogs* dialogs = nullptr);
  ~MeetingWindow() override;

  const std::shared_ptr<MeetingEvents>& events() const { return events_; }
  std::string get_notes_text() const { return events_->get_notes_text(); }
  std::string get_transcript_text() const;

  // One run of the pump; the timer calls it, tests may too.
  void _pump();
  void _tick();
  void show_tab(const std::string& tab);
  const std::string& tab() const { return _tab; }
  bool collapsed() const { return _collapsed; }
  bool stopped() const { return stopped_; }
  LiveTranscript& transcript_model() { return *live_; }

  // Widgets by role, for tests.
  QTextEdit* transcript_field() const { return transcript_; }
  QTextEdit* notes_field() const { return notes_; }
  QTextEdit* ai_field() const { return ai_out_; }
  QLineEdit* question_field() const { return question_; }
  QLabel* status_label() const { return status_; }
  QLabel* timer_label() const { return timer_; }
  RecordingDot* dot() const { return dot_; }
  QPushButton* stop_button() const { return stop_; }
  QPushButton* cabinet_button() const { return cabinet_; }
  QPushButton* reprocess_button() const { return reprocess_; }
  QPushButton* summary_button() const { return summary_btn_; }
  QPushButton* tab_button(const std::string& tab) const { return tabs_.at(tab); }
  QPushButton* collapse_button() const { return collapse_; }
  QPushButton* options_button() const { return options_btn_; }
  QPushButton* hide_button() const { return hide_; }
  QPushButton* copy_button() const { return copy_; }
  QPushButton* export_button() const { return export_; }
  QPushButton* send_button() const { return send_; }
  QFrame* bar() const { return bar_; }
  QFrame* card() const { return card_; }
  QWidget* options_row() const { return options_row_; }
  QComboBox* lang_menu() const { return lang_; }
  QComboBox* crosstalk_menu() const { return crosstalk_; }
  QComboBox* recipe_menu() const { return recipe_; }

  void _on_stop_clicked();
  void _ask();
  void _summary();
  void _copy();
  void _export();
  void _toggle_collapse();
  void _toggle_options();
  // "🔄 Переобробити": the pass again over the kept recordings.
  void _reprocess();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void handle(const MeetingEvent& event);
  void append_ai(const QString& text, bool question_style);
  void finish(const std::string& status, const std::string& cabinet_url);
  void show_reprocess(bool offered);
  void destroy();
  void update_mask();
  void on_lang(int index);
  void on_crosstalk(int index);
  void on_recipe(int index);

  std::shared_ptr<MeetingEvents> events_;
  MeetingWindowSpec spec_;
  std::vector<SummaryRecipe> recipes;
  MeetingDialogs* dialogs_;
  std::unique_ptr<LiveTranscript> live_;
  QElapsedTimer started_;
  std::string _tab = "transcript";
  bool _collapsed = false;
  bool stopped_ = false;
  bool finished_ = false;
  bool gone_ = false;
  QPoint drag_offset_;

  QTimer* pump_timer_ = nullptr;
  QTimer* tick_timer_ = nullptr;
  QFrame* bar_ = nullptr;
  QFrame* card_ = nullptr;
  QWidget* card_holder_ = nullptr;
  QHBoxLayout* right_group_ = nullptr;
  QPushButton* collapse_ = nullptr;
  RecordingDot* dot_ = nullptr;
  QLabel* timer_ = nullptr;
  std::map<std::string, QPushButton*> tabs_;
  QPushButton* stop_ = nullptr;
  QPushButton* options_btn_ = nullptr;
  QPushButton* hide_ = nullptr;
  QPushButton* cabinet_ = nullptr;
  QPushButton* reprocess_ = nullptr;
  QWidget* head_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* summary_btn_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* export_ = nullptr;
  QWidget* options_row_ = nullptr;
  QComboBox* lang_ = nullptr;
  QComboBox* crosstalk_ = nullptr;
  QComboBox* recipe_ = nullptr;
  std::map<std::string, QWidget*> areas_;
  QTextEdit* transcript_ = nullptr;
  QTextEdit* notes_ = nullptr;
  QTextEdit* ai_out_ = nullptr;
  QLineEdit* question_ = nullptr;
  QPushButton* send_ = nullptr;
};

// The controller's window factory: a MeetingWindow under `root`.
MeetingWindowFactory meeting_window_factory(QWidget* root);

}  // namespace dorlix

#pragma once

#include <QLineEdit>

#include <functional>
#include <set>
#include <string>

namespace dorlix {

// An entry that, once clicked, records the combination held down instead of typing it.
class HotkeyEdit : public QLineEdit {
 public:
  // `on_note` gets the line to show under the field while and after capturing.
  HotkeyEdit(QString hint, std::function<void(const QString&)> on_note, QWidget* parent = nullptr);

  bool capturing() const { return capturing_; }
  void start_capture();
  // The readable form of the field, or the hint when it is empty.
  QString resting_note() const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void finish(bool keep);
  static std::string joined(const std::set<std::string>& keys);

  QString hint_;
  std::function<void(const QString&)> on_note_;
  bool capturing_ = false;
  std::set<std::string> held_;
  std::set<std::string> best_;
};

}  // namespace dorlix

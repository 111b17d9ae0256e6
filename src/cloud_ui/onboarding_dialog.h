#pragma once

#include "cloud/account.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace dorlix {

struct OnboardingOptions {
  // Where accounts are made: the built-in base (a configured `cloud_url` is not used here).
  std::string cloud_url;
  // Opens an address in the browser; success as the answer.
  std::function<bool(const std::string& url)> open_url;
  // How long the own-key tab shows that no account was made before it starts anyway.
  int own_key_notice_ms = 2000;
};

// The first-run window: a free hosted account, or the user's own Groq key. Registration runs on a
// worker thread while the window stays disabled but painted.
class OnboardingDialog : public QDialog {
  Q_OBJECT
 public:
  explicit OnboardingDialog(OnboardingOptions options, QWidget* parent = nullptr);
  ~OnboardingDialog() override;

  // Empty mode until the window closes with an account or a key.
  const OnboardingResult& outcome() const { return outcome_; }

  // For tests: the widgets a user touches.
  QLineEdit* free_email() const { return free_email_; }
  QLineEdit* free_name() const { return free_name_; }
  QPushButton* free_button() const { return free_button_; }
  QLineEdit* key_field() const { return key_field_; }
  QCheckBox* show_key() const { return show_key_; }
  QLineEdit* key_email() const { return key_email_; }
  QPushButton* key_button() const { return key_button_; }
  QPushButton* free_tab() const { return free_tab_; }
  QPushButton* key_tab() const { return key_tab_; }
  QLabel* status() const { return status_; }

  // Once a registration is under way, closing the window only hides it: the account it makes
  // exists on the server either way. Waits, with the event loop running, until that answer is
  // in and the outcome holds it.
  void wait_for_registration();

 private:
  void select_tab(int index);
  void set_status(const QString& text, const char* colour);
  void start_free();
  void start_own_key();
  // Runs registration off the GUI thread and hands the outcome back to it, if the window is
  // still there.
  void register_async(const std::string& email, const std::string& name, bool local_key,
                      const std::function<void(std::string token, std::string error)>& done);

  OnboardingOptions options_;
  OnboardingResult outcome_;
  std::shared_ptr<bool> alive_;
  bool registering_ = false;
  std::function<void()> registered_;

  QPushButton* free_tab_ = nullptr;
  QPushButton* key_tab_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLabel* status_ = nullptr;
  QLineEdit* free_email_ = nullptr;
  QLineEdit* free_name_ = nullptr;
  QPushButton* free_button_ = nullptr;
  QLineEdit* key_field_ = nullptr;
  QCheckBox* show_key_ = nullptr;
  QLineEdit* key_email_ = nullptr;
  QPushButton* key_button_ = nullptr;
};

// Shows the first-run window and waits until it closes. Without a display it counts as closed.
OnboardingResult _onboarding_dialog(const OnboardingOptions& options);

}  // namespace dorlix

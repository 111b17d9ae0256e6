#pragma once

#include "update/updater.h"

#include <QWidget>

#include <atomic>
#include <filesystem>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace dorlix {

class Config;

// The dialog that offers a newer version: its notes, the download with its bar, and a skip
// unless the update is critical. A child of the GUI root, built and used on the GUI thread; it
// deletes itself when closed, so hold it by QPointer.
class UpdateWindow : public QWidget {
  Q_OBJECT

 public:
  // `take_focus` is false for a dialog the silent check opened: it may appear mid-dictation,
  // and the paste must still reach the user's application.
  UpdateWindow(QWidget* root, Config& cfg, std::shared_ptr<Updater> updater, UpdateManifest manifest, bool take_focus);
  // Cancels a running download: a package nobody is waiting for is never handed over.
  ~UpdateWindow() override;

  // "Оновити зараз": downloads on a worker thread, then hands the package to the installer.
  // Ignored while a download runs; closing the dialog cancels it.
  void start_update();
  // Remembers the version for the silent checks and closes.
  void skip_version();
  bool busy() const { return busy_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void set_status(const QString& text, const char* colour);
  void show_progress(double fraction);
  void show_failure(const QString& message);
  void finish(const std::filesystem::path& package);

  Config& cfg_;
  std::shared_ptr<Updater> updater_;
  UpdateManifest manifest_;
  bool busy_ = false;
  // Shared with the download thread, which may outlive the dialog.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  QLabel* status_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* install_ = nullptr;
};

}  // namespace dorlix

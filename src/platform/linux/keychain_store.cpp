/*
 * Stores secrets in the system keychain through QtKeychain. Each read or write builds a job on the
 * stack and passes it to run(), which waits in a local event loop until the job finishes; the
 * job's error then becomes a Status. A missing entry is kept apart from a keychain that cannot be
 * used.
 */
#include "platform/secret_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>

namespace dorlix {
namespace {

class KeychainStore : public SecretStore {
 public:
  explicit KeychainStore(const std::string& service) : service_(QString::fromStdString(service)) {}

  Status read(const std::string& key, std::string& value) override {
    QKeychain::ReadPasswordJob job(service_);
    // The job lives on the stack, so it must not delete itself when finished.
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(key));
    if (!run(job)) return Status::Unavailable;
    if (job.error() == QKeychain::NoError) {
      value = job.textData().toStdString();
      return Status::Ok;
    }
    return job.error() == QKeychain::EntryNotFound ? Status::NotFound : Status::Unavailable;
  }

  Status write(const std::string& key, const std::string& value) override {
    // An empty value means removal. Removing an entry that does not exist is Ok too, as the result
    // is the same.
    if (value.empty()) {
      QKeychain::DeletePasswordJob job(service_);
      job.setAutoDelete(false);
      job.setKey(QString::fromStdString(key));
      if (!run(job)) return Status::Unavailable;
      if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound) return Status::Ok;
      return Status::Unavailable;
    }
    QKeychain::WritePasswordJob job(service_);
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(key));
    job.setTextData(QString::fromStdString(value));
    if (!run(job)) return Status::Unavailable;
    return job.error() == QKeychain::NoError ? Status::Ok : Status::Unavailable;
  }

 private:
  // QtKeychain answers through signals; a private loop keeps the call synchronous for the
  // configuration code, which runs on whatever thread saves.
  static bool run(QKeychain::Job& job) {
    // Without an application object the job is not started, and callers return Unavailable.
    if (!QCoreApplication::instance()) return false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    // User input waits until the loop ends, but timers and other events still run during the call.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return true;
  }

  QString service_;
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store(const std::string& service) {
  return std::make_unique<KeychainStore>(service);
}

}  // namespace dorlix

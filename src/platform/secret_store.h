#pragma once

#include <memory>
#include <string>

namespace dorlix {

// The platform's credential store: one entry per setting key, under the program's name.
class SecretStore {
 public:
  enum class Status { Ok, NotFound, Unavailable };

  virtual ~SecretStore() = default;
  virtual Status read(const std::string& key, std::string& value) = 0;
  // An empty value removes the entry.
  virtual Status write(const std::string& key, const std::string& value) = 0;
};

// The system store (Secret Service on Linux); needs a QCoreApplication.
std::unique_ptr<SecretStore> make_system_secret_store(const std::string& service = "Dorlix");

}  // namespace dorlix

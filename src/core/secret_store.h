#pragma once

#include <string>

namespace dorlix {

// The platform's credential store: one entry per setting key, under the program's name.
// The configuration talks to it only through this interface; the platform layer implements it.
class SecretStore {
 public:
  enum class Status { Ok, NotFound, Unavailable };

  virtual ~SecretStore() = default;
  virtual Status read(const std::string& key, std::string& value) = 0;
  // An empty value removes the entry.
  virtual Status write(const std::string& key, const std::string& value) = 0;
};

}  // namespace dorlix

/*
 * Keeps credentials in a public map behind the SecretStore interface, so a test can seed entries,
 * switch availability and count writes directly.
 */
#pragma once

#include "core/secret_store.h"

#include <map>
#include <mutex>

namespace dorlix::test {

// An in-memory credential store; `available = false` behaves like a machine without one.
class MemorySecretStore : public SecretStore {
 public:
  Status read(const std::string& key, std::string& value) override {
    std::lock_guard lock(mutex);
    if (!available) return Status::Unavailable;
    auto it = entries.find(key);
    if (it == entries.end()) return Status::NotFound;
    value = it->second;
    return Status::Ok;
  }
  Status write(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mutex);
    if (!available) return Status::Unavailable;
    // Erasing counts as a write too; a call refused as Unavailable does not.
    ++writes;
    // An empty value removes the key, so the next read gives NotFound.
    if (value.empty()) {
      entries.erase(key);
    } else {
      entries[key] = value;
    }
    return Status::Ok;
  }

  std::mutex mutex;
  bool available = true;
  int writes = 0;
  std::map<std::string, std::string> entries;
};

}  // namespace dorlix::test

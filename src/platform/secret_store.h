#pragma once

#include "core/secret_store.h"

#include <memory>
#include <string>

namespace dorlix {

// The system store (Secret Service on Linux); needs a QCoreApplication.
std::unique_ptr<SecretStore> make_system_secret_store(const std::string& service = "Dorlix");

}  // namespace dorlix

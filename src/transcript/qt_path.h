#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace dorlix {

// Qt's name for a path, kept in UTF-8 so non-ASCII folders survive on every system.
inline QString qt_path(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return QString::fromUtf8(reinterpret_cast<const char*>(name.data()), static_cast<qsizetype>(name.size()));
}

}  // namespace dorlix

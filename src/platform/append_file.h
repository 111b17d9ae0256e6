#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace dorlix {

// A file held open for appending. What append() hands over is in the system's file cache at
// once, so a process that is killed loses none of it; sync() forces it to the disk, for a power
// cut. One thread at a time.
class AppendFile {
 public:
  AppendFile() = default;
  // Opens an existing file; never creates one. Throws std::system_error.
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // False when the system took only part of `bytes`, or none.
  bool append(std::string_view bytes);
  // Cuts the file back to `size` bytes.
  bool truncate(std::uintmax_t size);
  // The file's data on the disk, and the first time also the folder entry that names it.
  bool sync();
  void close();

 private:
  int fd_ = -1;
  std::filesystem::path folder_;
  bool folder_synced_ = false;
};

}  // namespace dorlix

/*
 * Appends to an existing file through one descriptor that the object owns, and can cut the file
 * back or flush it to disk. After close or a move the descriptor is -1, and append, truncate and
 * sync then return false.
 */
#include "platform/append_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace dorlix {

AppendFile::AppendFile(const std::filesystem::path& path) : folder_(path.parent_path()) {
  // Without O_CREAT a missing file makes the constructor throw. O_APPEND sends each write to the
  // current end, also after a truncate.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category());
}

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)), folder_synced_(other.folder_synced_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
    folder_synced_ = other.folder_synced_;
  }
  return *this;
}

bool AppendFile::append(std::string_view bytes) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`. When it returns false,
  // a first part may already be in the file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool AppendFile::truncate(std::uintmax_t size) {
  if (fd_ < 0) return false;
  int result = 0;
  do {
    result = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool AppendFile::sync() {
  if (fd_ < 0 || ::fdatasync(fd_) != 0) return false;
  // A new file's name lives in its folder, which the file's own sync does not cover everywhere.
  if (!folder_synced_) {
    const int dir = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      // A failed folder sync leaves the flag false, so the next sync tries again.
      folder_synced_ = ::fsync(dir) == 0;
      ::close(dir);
    }
  }
  return true;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace dorlix

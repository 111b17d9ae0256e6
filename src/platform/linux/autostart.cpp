/*
 * Turns start at login on or off by writing or removing a desktop entry in the user's autostart
 * folder. set_autostart finds the file with autostart_file, escapes the program path with
 * desktop_exec_value and replaces the entry in one step through QSaveFile. Failures come back as
 * false plus an optional text.
 */
#include "platform/autostart.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace dorlix {

fs::path autostart_file() {
  fs::path base;
  // A relative XDG_CONFIG_HOME is ignored like an unset one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : ".") / ".config";
  }
  return base / "autostart" / "dorlix.desktop";
}

// Two layers of escaping, applied in this order. "/opt/my app/50%" becomes "/opt/my app/50%%"
// inside double quotes; in "/opt/a$b" the dollar first gets one backslash, which the second pass
// doubles. A backslash in the path ends up as four.
std::string desktop_exec_value(const std::string& program) {
  // Inside the key's value "%" starts a field code, so it is always doubled.
  const bool needs_quotes = program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string out;
  for (char c : program) {
    if (c == '%') {
      out += "%%";
    } else if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (needs_quotes) out = '"' + out + '"';
  // The value itself is an escaped string, where a backslash must be written twice.
  std::string escaped;
  for (char c : out) {
    if (c == '\\')
      escaped += "\\\\";
    else
      escaped += c;
  }
  return escaped;
}

namespace {

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

fs::path running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the bare name is left for the desktop to look up in PATH.
  return ec ? fs::path("dorlix") : exe;
}

}  // namespace

bool set_autostart(bool enabled, std::string* error, const fs::path& program) {
  const fs::path file = autostart_file();
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    fs::remove(file, ec);
    if (ec) {
      set_error(error, "cannot remove " + file.string() + ": " + ec.message());
      return false;
    }
    return true;
  }

  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    set_error(error, "cannot create " + file.parent_path().string() + ": " + ec.message());
    return false;
  }
  const std::string exec = desktop_exec_value((program.empty() ? running_program() : program).string());
  const std::string entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Dorlix\n"
                            "Comment=Push-to-talk dictation and meeting recorder\n"
                            "Comment[uk]=Диктування голосом за клавішею і запис зустрічей\n"
                            "Exec=" +
                            exec +
                            "\n"
                            "Icon=dorlix\n"
                            "Terminal=false\n"
                            "StartupNotify=false\n"
                            "X-GNOME-Autostart-enabled=true\n";
  QSaveFile out(QString::fromStdString(file.string()));
  // Both sizes count bytes, not characters, which matters for the Cyrillic line. Until commit
  // succeeds, an earlier entry stays as it was.
  if (!out.open(QIODevice::WriteOnly) ||
      out.write(QByteArray::fromStdString(entry)) != static_cast<qint64>(entry.size()) || !out.commit()) {
    set_error(error, "cannot write " + file.string() + ": " + out.errorString().toStdString());
    return false;
  }
  return true;
}

}  // namespace dorlix

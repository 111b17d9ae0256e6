#pragma once

// The rig's headless Sway and its unprivileged user, for end-to-end tests that run a dorlix and
// its target windows there: Sway refuses root, and dorlix's command socket serves only its own uid.

#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace dorlix::test {

inline std::string env_or(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Everything the rig's Sway user needs to be "logged in" to that session.
struct SwaySession {
  std::string user, xdg, wayland, sock, x_display;
  uid_t uid = 0;
  gid_t gid = 0;

  // Nothing without the rig's Sway, or when this process can act as neither root nor its user.
  static std::optional<SwaySession> from_rig() {
    SwaySession s{env_or("DORLIX_RIG_USER"), env_or("DORLIX_SWAY_XDG"), env_or("DORLIX_SWAY_WAYLAND"),
                  env_or("DORLIX_SWAY_SOCK"), env_or("DORLIX_SWAY_DISPLAY")};
    if (s.user.empty() || s.xdg.empty() || s.wayland.empty() || s.sock.empty()) return std::nullopt;
    const passwd* pw = ::getpwnam(s.user.c_str());
    if (!pw) return std::nullopt;
    s.uid = pw->pw_uid;
    s.gid = pw->pw_gid;
    if (::getuid() != 0 && ::getuid() != s.uid) return std::nullopt;
    return s;
  }

  // Runs what follows as the Sway user; nothing to do when that is us already.
  QStringList run_as() const {
    if (::getuid() == uid) return {};
    return {"setpriv", "--reuid=" + QString::number(uid), "--regid=" + QString::number(gid), "--clear-groups", "--"};
  }

  // The session as its user sees it; without Sway's IPC socket a dorlix cannot make Sway binds,
  // so the next hotkey back-end of its chain gets its turn.
  QProcessEnvironment env(bool with_sway_ipc = true) const {
    QProcessEnvironment e;
    e.insert("PATH", QString::fromStdString(env_or("PATH")));
    e.insert("HOME", QString::fromStdString(xdg));
    e.insert("XDG_RUNTIME_DIR", QString::fromStdString(xdg));
    e.insert("WAYLAND_DISPLAY", QString::fromStdString(wayland));
    if (with_sway_ipc) e.insert("SWAYSOCK", QString::fromStdString(sock));
    e.insert("XDG_SESSION_TYPE", "wayland");
    e.insert("XDG_CURRENT_DESKTOP", "sway");
    if (!x_display.empty()) e.insert("DISPLAY", QString::fromStdString(x_display));
    e.insert("PULSE_SERVER", QString::fromStdString(env_or("PULSE_SERVER")));
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (!env_or(name).empty()) e.insert(name, QString::fromStdString(env_or(name)));
    }
    return e;
  }

  // A helper program as the Sway user, to its end; its exit code.
  int run(const QStringList& command) const {
    QProcess p;
    p.setProcessEnvironment(env());
    QStringList all = run_as() + command;
    p.start(all.front(), all.mid(1));
    p.waitForFinished(20000);
    return p.exitCode();
  }
};

// A folder the Sway user owns, inside a temporary folder of the test.
inline std::filesystem::path owned_folder(const TempDir& dir, const SwaySession& session, const char* name) {
  const auto path = dir / name;
  std::filesystem::create_directories(path);
  if (::getuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);
    [[maybe_unused]] int rc = ::chown(path.c_str(), session.uid, session.gid);
  }
  return path;
}

}  // namespace dorlix::test

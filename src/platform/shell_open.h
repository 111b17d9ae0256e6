#pragma once

#include <string>

namespace dorlix {

// Hands a file, a folder or a web address to the desktop's default handler (a file manager for
// folders, the browser for pages, the package installer for a .deb). Anything containing "://"
// is taken as an address, everything else as a local path. Returns whether a handler was
// started; call it on the GUI thread. Only for targets the program itself chose: a link that
// came from a server goes through open_external_link.
bool shell_open(const std::string& file_or_url);

// Whether a link from outside may reach the browser: "https://" with a host, or "http://" to
// this machine (127.0.0.1, localhost, ::1). Never a local file or another scheme's handler.
bool is_safe_external_link(const std::string& url);

// Opens a web link that came from a server answer or the configuration in the browser. A link
// that is not safe is refused and logged, and nothing is started. Returns whether a handler was
// started; call it on the GUI thread.
bool open_external_link(const std::string& url);

}  // namespace dorlix

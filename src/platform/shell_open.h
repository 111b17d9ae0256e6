#pragma once

#include <string>

namespace dorlix {

// Hands a file, a folder or a web address to the desktop's default handler (a file manager for
// folders, the browser for pages, the package installer for a .deb). Anything containing "://"
// is taken as an address, everything else as a local path. Returns whether a handler was
// started; call it on the GUI thread.
bool shell_open(const std::string& file_or_url);

}  // namespace dorlix

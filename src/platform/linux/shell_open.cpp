#include "platform/shell_open.h"

#include "core/log.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace dorlix {

bool shell_open(const std::string& file_or_url) {
  const QString target = QString::fromStdString(file_or_url);
  const QUrl url = target.contains("://") ? QUrl(target) : QUrl::fromLocalFile(target);
  // On X11 this runs xdg-open, which picks the desktop's handler for the file type.
  const bool started = QDesktopServices::openUrl(url);
  if (!started) logger(LOG_MAIN)->warn("shell open failed: {}", file_or_url);
  return started;
}

}  // namespace dorlix

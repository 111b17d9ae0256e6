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

namespace {

QUrl parse_link(const std::string& text) {
  // Blanks around a link are a server's slip; blanks or controls inside it are not a link.
  const QString trimmed = QString::fromStdString(text).trimmed();
  for (const QChar c : trimmed)
    if (c.isSpace() || c.category() == QChar::Other_Control) return {};
  return QUrl(trimmed, QUrl::StrictMode);
}

bool safe(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme();
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const QString host = url.host();
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The scheme and host only: a link's path and query may carry a one-time token.
std::string loggable(const std::string& text) {
  const QUrl url = parse_link(text);
  if (!url.isValid() || url.scheme().isEmpty()) return "(not a link)";
  return (url.scheme() + "://" + url.host()).toStdString();
}

}  // namespace

bool is_safe_external_link(const std::string& url) { return safe(parse_link(url)); }

bool open_external_link(const std::string& text) {
  const QUrl url = parse_link(text);
  if (!safe(url)) {
    logger(LOG_MAIN)->warn("refused to open a link that is not https: {}", loggable(text));
    return false;
  }
  const bool started = QDesktopServices::openUrl(url);
  if (!started) logger(LOG_MAIN)->warn("could not open a link: {}", loggable(text));
  return started;
}

}  // namespace dorlix

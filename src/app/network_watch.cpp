#include "app/network_watch.h"

#include "core/log.h"

#include <QNetworkInformation>

namespace dorlix {
namespace {

// Only a plain "no network" holds the retries back; a network without the internet may still
// reach a self-hosted service, and the probe finds that out.
LinkState link_state(QNetworkInformation::Reachability reachability) {
  switch (reachability) {
    case QNetworkInformation::Reachability::Online: return LinkState::online;
    case QNetworkInformation::Reachability::Disconnected: return LinkState::offline;
    default: return LinkState::unknown;
  }
}

}  // namespace

bool watch_network(const std::function<void(LinkState)>& report) {
  if (!QNetworkInformation::loadDefaultBackend()) return false;
  QNetworkInformation* info = QNetworkInformation::instance();
  if (!info || !info->supports(QNetworkInformation::Feature::Reachability)) return false;
  logger(LOG_MAIN)->info("мережа: стан від QNetworkInformation ({})", info->backendName().toStdString());
  QObject::connect(info, &QNetworkInformation::reachabilityChanged, info,
                   [report](QNetworkInformation::Reachability r) { report(link_state(r)); });
  report(link_state(info->reachability()));
  return true;
}

}  // namespace dorlix

#pragma once

#include "dictation/auto_retry.h"

#include <functional>

namespace dorlix {

// What the desktop knows about the network, through Qt's QNetworkInformation, reported now and at
// every change; on the GUI thread, once. False when no back-end loads (no NetworkManager, as on a
// headless machine): then nothing is reported and the retries probe the service themselves.
bool watch_network(const std::function<void(LinkState)>& report);

}  // namespace dorlix

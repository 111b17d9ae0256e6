#pragma once

#include "delivery/line_sink.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dorlix {

class Config;

struct CloudSyncEnv {
  const Config* cfg = nullptr;
  std::vector<double> pauses_s = {2, 4, 6};
  std::function<void(double seconds)> sleep;                   // empty: really sleep
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// Uploads a finished meeting to the user's cabinet when sync is on; three tries, no queue.
void _sync_meeting_cloud(const CloudSyncEnv& env, const std::filesystem::path& transcript,
                         const MeetingLineSink& window, const std::string& meeting_id);

}  // namespace dorlix

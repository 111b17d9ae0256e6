#pragma once

#include "meeting/crosstalk.h"

#include <string>

namespace dorlix {

class Config;

// What a meeting reads of the configuration, once, when it is built.
struct MeetingSettings {
  std::string language = "uk";  // empty: automatic detection; "multi": mixed languages
  std::string model = "whisper-large-v3";
  std::string mic_label = "Я";
  std::string system_label = "Зустріч";
  double silence_threshold = 300;
  double silence_seconds = 0.6;
  double chunk_max_seconds = 8;
  CrosstalkMode crosstalk_mode = CrosstalkMode::smart;
  double crosstalk_window = 1.2;
  bool auto_summary = true;
  std::string chat_model = "llama-3.3-70b-versatile";
  std::string vocabulary;
  std::string recipe = "default";
  std::string eleven_key;
  std::string diarize_model = "scribe_v1";
  std::string deepgram_key;
};

// Values of the wrong type, and durations or levels that are not above 0, count as absent: a
// hand-edited config must not stop a meeting from starting.
MeetingSettings read_meeting_settings(const Config& cfg);

}  // namespace dorlix

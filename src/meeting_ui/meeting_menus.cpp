/*
 * Holds the option tables and small pure functions behind the meeting window's menus, timer,
 * recording dot and read-only fields.
 */
#include "meeting_ui/meeting_menus.h"

#include <cstdio>

namespace dorlix {

const std::vector<std::pair<std::string, std::string>> ROLE_COLORS = {
    {"Я", "accent"}, {"Зустріч", "blue"}, {"AI", "ai"}};
const std::vector<std::string> SPEAKER_COLORS = {"#7fb2ff", "#f2a65a", "#c9a6ff", "#ff8fa3", "#6ee7d8", "#e8d16a"};
const std::vector<std::pair<std::string, std::string>> LANG_OPTIONS = {{"auto", "Auto (Whisper вгадує)"},
                                                                       {"multi", "🌐 Мікс мов (ru/en/de…)"},
                                                                       {"uk", "🇺🇦 Українська"},
                                                                       {"ru", "🇷🇺 Російська"},
                                                                       {"en", "🇺🇸 English"},
                                                                       {"cs", "🇨🇿 Čeština"}};
const std::vector<std::pair<std::string, std::string>> CROSSTALK_OPTIONS = {
    {"smart", "Smart"}, {"strict", "Strict"}, {"off", "Off"}};

// Two passes, so an exact match anywhere in the table wins over the fallback, even if the fallback
// stands earlier. When neither code is in the table the result is an empty string.
std::string label_for_code(const std::vector<std::pair<std::string, std::string>>& options, const std::string& code,
                           const std::string& fallback_code) {
  for (const auto& [c, label] : options) {
    if (c == code) return label;
  }
  for (const auto& [c, label] : options) {
    if (c == fallback_code) return label;
  }
  return {};
}

std::string code_for_label(const std::vector<std::pair<std::string, std::string>>& options, const std::string& label,
                           const std::string& fallback_code) {
  for (const auto& [code, l] : options) {
    if (l == label) return code;
  }
  return fallback_code;
}

std::string timer_text(long long elapsed_s) {
  // Negative input counts as zero. Only the seconds are padded: 125 gives "2:05" and 3605 gives
  // "60:05".
  if (elapsed_s < 0) elapsed_s = 0;
  char seconds[8];
  std::snprintf(seconds, sizeof seconds, "%02lld", elapsed_s % 60);
  return std::to_string(elapsed_s / 60) + ":" + seconds;
}

bool read_only_key_passes(int key, Qt::KeyboardModifiers modifiers) {
  if ((modifiers & Qt::ControlModifier) && (key == Qt::Key_C || key == Qt::Key_A || key == Qt::Key_Insert)) {
    return true;
  }
  // Modifiers are not looked at from here on, so Shift with an arrow still extends a selection. A
  // key not listed, including letters, Enter and Backspace, is refused, which is what keeps the
  // text unchanged.
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Tab:
    case Qt::Key_Escape:
    case Qt::Key_Shift:
    case Qt::Key_Control: return true;
    default: return false;
  }
}

// The result has two forms: a theme colour name on even seconds and a literal "#rrggbb" on odd
// ones. The caller has to tell them apart by the leading '#'.
std::string pulse_color(long long elapsed_s) { return elapsed_s % 2 == 0 ? "danger" : "#7a2b2e"; }

}  // namespace dorlix

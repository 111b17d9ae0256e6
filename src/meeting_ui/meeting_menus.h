#pragma once

#include <QtCore/qnamespace.h>

#include <string>
#include <utility>
#include <vector>

namespace dorlix {

// Role → `UI` colour name; other roles take SPEAKER_COLORS in turn.
extern const std::vector<std::pair<std::string, std::string>> ROLE_COLORS;
extern const std::vector<std::string> SPEAKER_COLORS;
// code → label, in menu order.
extern const std::vector<std::pair<std::string, std::string>> LANG_OPTIONS;
extern const std::vector<std::pair<std::string, std::string>> CROSSTALK_OPTIONS;

// The label of a code, else the label of `fallback_code`.
std::string label_for_code(const std::vector<std::pair<std::string, std::string>>& options, const std::string& code,
                           const std::string& fallback_code);
// The code of a label, else `fallback_code`.
std::string code_for_label(const std::vector<std::pair<std::string, std::string>>& options, const std::string& label,
                           const std::string& fallback_code);

// "m:ss", minutes unbounded.
std::string timer_text(long long elapsed_s);
// The dot's colour while recording: it pulses once a second.
std::string pulse_color(long long elapsed_s);

// Whether a key press reaches a read-only text field: copying, selecting all and moving around.
bool read_only_key_passes(int key, Qt::KeyboardModifiers modifiers);

}  // namespace dorlix

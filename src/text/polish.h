#pragma once

#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace dorlix {

class Config;

// One literal whole-word replacement: text to find (any case) -> text put in its place.
using ReplacementRule = std::pair<std::string, std::string>;

// The local clean-up of a raw transcript: fillers, stutters, custom words, replacements, white
// space. Never fails: on any error, or for text that is not valid UTF-8, the input comes back
// unchanged; a text made only of fillers comes back trimmed rather than empty.
std::string polish_text(const std::string& text, const Config& cfg, const std::string& language);

// Runs of `min_repeats` or more equal words (ignoring case and edge punctuation) become their
// last word. Digits and hyphenated words never collapse.
std::string collapse_stutters(const std::string& text, int min_repeats = 3);

// Squeezes blanks inside lines, keeps line breaks (at most one empty line), trims.
std::string normalize_text(const std::string& text);

// Ten or more copies of one non-space character become three: a recognition failure, not speech.
std::string collapse_char_runs(const std::string& text);

// Rules apply in order, each to the previous one's output; an empty text to find is skipped.
std::string apply_replacements(const std::string& text, const std::vector<ReplacementRule>& rules);

namespace text {
QString collapse_stutters(const QString& text, int min_repeats = 3);
QString normalize_text(const QString& text);
QString collapse_char_runs(const QString& text);
QString apply_replacements(const QString& text, const std::vector<std::pair<QString, QString>>& rules);
}  // namespace text

}  // namespace dorlix

#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

// Replaces stretches of one to `max_ngram` words that sound like a custom word (compared on
// transliterated keys) with that word, carrying the spoken word's case over. Raises nothing.
std::string apply_custom_words(const std::string& text, const std::vector<std::string>& custom_words,
                               double threshold = 0.22, int max_ngram = 3);

// Latin letters that speech services confuse; two different letters of a group cost half.
inline constexpr std::array<std::string_view, 6> _PHONETIC_GROUPS = {"gh", "ckq", "sz", "iy", "uv", "ao"};

// Cyrillic lower-case letter -> Latin text ("" removes the letter); 37 entries.
struct TranslitEntry {
  char32_t cyrillic;
  std::string_view latin;
};
extern const std::vector<TranslitEntry> _TRANSLIT;

// Comparison key: word characters only, lower case, apostrophes dropped, Cyrillic transliterated.
std::string _norm_key(const std::string& text);
// Edit distance with half-cost substitutions inside a phonetic group.
double _levenshtein(const std::string& a, const std::string& b);
// The custom word in the case of the spoken sample: ALL CAPS, Capitalised, or as written.
std::string _apply_case(const std::string& sample, const std::string& word);

namespace text {
std::u32string norm_key(const QString& text);
double levenshtein(std::u32string_view a, std::u32string_view b);
QString apply_case(const QString& sample, const QString& word);
QString apply_custom_words(const QString& text, const QStringList& custom_words, double threshold = 0.22,
                           int max_ngram = 3);
}  // namespace text

}  // namespace dorlix

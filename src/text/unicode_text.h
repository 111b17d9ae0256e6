#pragma once

#include <QRegularExpression>
#include <QString>

#include <string>
#include <string_view>

namespace dorlix::text {

// A word character is a letter or digit of any script, or "_"; the PCRE class for it.
inline constexpr const char* WORD_CLASS = "[\\p{L}\\p{N}_]";

bool is_word_char(char32_t c);

// UTF-8 to QString. The lenient form replaces invalid bytes with U+FFFD; `valid_utf8` says
// whether a text would survive the round trip unchanged.
QString from_utf8(std::string_view text);
std::string to_utf8(const QString& text);
bool valid_utf8(std::string_view text);

// Patterns built from user words are cached by their source, so a word list read at every
// dictation is compiled once. Always Unicode-aware; `caseless` adds case-insensitive matching.
// Shared QRegularExpression objects are safe to match from several threads.
QRegularExpression cached_pattern(const QString& pattern, bool caseless);

// `\s` of PCRE with Unicode properties on: any Unicode white space.
bool is_space(char32_t c);

// Code points, not UTF-16 units, so characters outside the BMP count once.
qsizetype code_point_count(const QString& text);

}  // namespace dorlix::text

/*
 * Cleans a raw transcript in a fixed chain: fillers, stutters, custom words, replacements, then
 * spacing. polish_text drives the chain on a single QString, decoding the transcript at the start
 * and encoding the result at the end, while the std::string overloads wrap the same QString steps
 * for callers that want just one. Settings arrive as loosely typed JSON, so two helpers turn them
 * into typed lists and log what they drop. An exception in the chain leads back to the raw input.
 */
#include "text/polish.h"

#include "core/config.h"
#include "core/log.h"
#include "text/custom_words.h"
#include "text/fillers.h"
#include "text/unicode_text.h"

#include <stdexcept>

namespace dorlix {
namespace text {
namespace {

// Punctuation a spoken word may carry at its edges without becoming a different word.
bool is_edge_punctuation(QChar c) {
  static const QString EDGE = QStringLiteral(".,!?;:—-");
  return EDGE.contains(c);
}

// Comparison form of a word, so that "Так," and "так" compare equal. A word made only of edge
// punctuation gives an empty key.
QString stutter_key(const QString& word) {
  qsizetype begin = 0;
  qsizetype end = word.size();
  while (begin < end && is_edge_punctuation(word.at(begin))) ++begin;
  while (end > begin && is_edge_punctuation(word.at(end - 1))) --end;
  return word.mid(begin, end - begin).toLower();
}

// Only plain words collapse: numbers ("1 1 1") and hyphenated words are repeated on purpose.
bool can_start_run(const QString& key) {
  bool has_letter = false;
  for (char32_t c : key.toUcs4()) {
    // An apostrophe does not block a word such as "п'ять", but does not count as a letter by
    // itself either.
    if (c == U'\'') continue;
    if (!QChar::isLetter(c)) return false;
    has_letter = true;
  }
  // False for an empty key too, so the empty entries that split() yields for adjacent blanks never
  // form a run.
  return has_letter;
}

QString collapse_line(const QString& line, int min_repeats) {
  // Splitting on single blanks keeps empty entries, so join() puts the untouched spacing back
  // exactly.
  const QStringList words = line.split(QLatin1Char(' '));
  QStringList keys;
  keys.reserve(words.size());
  for (const QString& w : words) keys << stutter_key(w);

  QStringList out;
  out.reserve(words.size());
  qsizetype i = 0;
  while (i < words.size()) {
    if (can_start_run(keys[i])) {
      qsizetype j = i + 1;
      while (j < words.size() && keys[j] == keys[i]) ++j;
      // With min_repeats 3, "Ні, ні, ні." gives i = 0 and j = 3: only "ні." is written, which
      // keeps the closing punctuation of the phrase. A shorter run falls through and its words are
      // copied one by one.
      if (j - i >= min_repeats) {
        out << words[j - 1];
        i = j;
        continue;
      }
    }
    out << words[i];
    ++i;
  }
  return out.join(QLatin1Char(' '));
}

// An unset key silently gives an empty list. A wrong type is logged and also gives an empty list,
// while a wrong element costs only itself.
QStringList string_list(const Json& value, const char* key) {
  QStringList out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    logger(LOG_MAIN)->warn("{}: очікував список рядків, ігнорую", key);
    return out;
  }
  for (const auto& item : value) {
    if (item.is_string()) {
      out << from_utf8(item.get_ref<const std::string&>());
    } else {
      logger(LOG_MAIN)->warn("{}: пропускаю елемент, що не є рядком", key);
    }
  }
  return out;
}

// Keeps the order in which items() walks the object, because a later rule sees the output of the
// earlier ones.
std::vector<std::pair<QString, QString>> replacement_rules(const Json& value) {
  std::vector<std::pair<QString, QString>> rules;
  if (value.is_null()) return rules;
  if (!value.is_object()) {
    logger(LOG_MAIN)->warn("replacements: очікував об'єкт, ігнорую");
    return rules;
  }
  for (const auto& [find, replacement] : value.items()) {
    if (!replacement.is_string()) {
      logger(LOG_MAIN)->warn("replacements: правило «{}» не має рядка заміни, пропускаю", find);
      continue;
    }
    rules.emplace_back(from_utf8(find), from_utf8(replacement.get_ref<const std::string&>()));
  }
  return rules;
}

}  // namespace

// Works line by line, so equal words on both sides of a line break are not counted as one run.
QString collapse_stutters(const QString& text, int min_repeats) {
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& line : lines) line = collapse_line(line, min_repeats);
  return lines.join(QLatin1Char('\n'));
}

QString collapse_char_runs(const QString& text) {
  // One captured character plus nine or more copies makes ten; nine in a row stay as they are.
  static const QRegularExpression RUN(QStringLiteral("(\\S)\\1{9,}"), QRegularExpression::UseUnicodePropertiesOption);
  QString out = text;
  return out.replace(RUN, QStringLiteral("\\1\\1\\1"));
}

QString normalize_text(const QString& text) {
  static const QRegularExpression BLANKS(QStringLiteral("[ \\t]{2,}"));
  static const QRegularExpression BREAKS(QStringLiteral("\\n{3,}"));
  if (text.isEmpty()) return text;
  QStringList lines = collapse_char_runs(text).split(QLatin1Char('\n'));
  for (QString& line : lines) line = line.replace(BLANKS, QStringLiteral(" ")).trimmed();
  // Lines are trimmed before breaks are counted: "a\n  \n \nb" has first become "a\n\n\nb", and
  // only then can the three-break pattern reduce it to one empty line.
  return lines.join(QLatin1Char('\n')).replace(BREAKS, QStringLiteral("\n\n")).trimmed();
}

QString apply_replacements(const QString& text, const std::vector<std::pair<QString, QString>>& rules) {
  const QString word = QLatin1String(WORD_CLASS);
  QString current = text;
  for (const auto& [find, replacement] : rules) {
    if (find.isEmpty()) continue;
    // Lookarounds on the word class stand in for \b, which would fail after a search text such as
    // "c++" followed by a blank. The two-argument arg() fills both places in one pass, so a "%1"
    // inside the search text is not expanded.
    const QRegularExpression re =
        cached_pattern(QStringLiteral("(?<!%1)%2(?!%1)").arg(word, QRegularExpression::escape(find)), true);
    // Copied by hand: QString::replace would read "\1" in the user's replacement as a reference.
    QString out;
    // End of the previous match. For "кіт" -> "пес" in "Кіт і кітель" the only match covers 0 to
    // 3, so the result is "пес" plus the tail from 3; "кітель" goes on with a letter and is left
    // alone.
    qsizetype last = 0;
    auto it = re.globalMatch(current);
    if (!it.hasNext()) continue;
    while (it.hasNext()) {
      const auto match = it.next();
      out += QStringView(current).mid(last, match.capturedStart() - last);
      out += replacement;
      last = match.capturedEnd();
    }
    out += QStringView(current).mid(last);
    current = std::move(out);
  }
  return current;
}

}  // namespace text

std::string collapse_stutters(const std::string& text, int min_repeats) {
  return text::to_utf8(text::collapse_stutters(text::from_utf8(text), min_repeats));
}

std::string normalize_text(const std::string& text) {
  return text::to_utf8(text::normalize_text(text::from_utf8(text)));
}

std::string collapse_char_runs(const std::string& text) {
  return text::to_utf8(text::collapse_char_runs(text::from_utf8(text)));
}

std::string apply_replacements(const std::string& text, const std::vector<ReplacementRule>& rules) {
  std::vector<std::pair<QString, QString>> converted;
  converted.reserve(rules.size());
  for (const auto& [find, replacement] : rules) {
    converted.emplace_back(text::from_utf8(find), text::from_utf8(replacement));
  }
  return text::to_utf8(text::apply_replacements(text::from_utf8(text), converted));
}

std::string polish_text(const std::string& text, const Config& cfg, const std::string& language) {
  try {
    // Decoding would silently swap bad bytes for U+FFFD; the raw transcript is worth more.
    if (!text::valid_utf8(text)) throw std::runtime_error("текст не є коректним UTF-8");
    // Kept beside the working copy for the fallback at the end.
    const QString input = text::from_utf8(text);
    QString out = input;
    if (cfg.get_bool("remove_fillers", true)) {
      out = text::remove_fillers(out, text::from_utf8(language),
                                 text::string_list(cfg.get("custom_fillers"), "custom_fillers"));
    }
    // Runs after filler removal, because taking out a filler can bring repeated words side by
    // side.
    if (cfg.get_bool("collapse_stutters", true)) out = text::collapse_stutters(out);
    const QStringList custom_words = text::string_list(cfg.get("custom_words"), "custom_words");
    if (!custom_words.isEmpty()) {
      out = text::apply_custom_words(out, custom_words, cfg.get_number("word_correction_threshold", 0.22));
    }
    const auto rules = text::replacement_rules(cfg.get("replacements"));
    // Comes after the custom words, so replacement texts are not themselves corrected.
    if (!rules.empty()) out = text::apply_replacements(out, rules);
    // Runs last to tidy blanks and line breaks that the earlier steps may leave.
    out = text::normalize_text(out);
    // A dictation made only of fillers is still the user's words; never hand back nothing.
    if (out.trimmed().isEmpty()) return text::to_utf8(input.trimmed());
    return text::to_utf8(out);
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("polish_text failed — повертаю сирий текст: {}", e.what());
    return text;
  } catch (...) {
    logger(LOG_MAIN)->error("polish_text failed — повертаю сирий текст: невідома помилка");
    return text;
  }
}

}  // namespace dorlix

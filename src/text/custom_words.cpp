#include "text/custom_words.h"

#include "text/unicode_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace dorlix {

const std::vector<std::string_view> _PHONETIC_GROUPS = {"gh", "ckq", "sz", "iy", "uv", "ao"};

const std::vector<TranslitEntry> _TRANSLIT = {
    {U'а', "a"}, {U'б', "b"}, {U'в', "v"}, {U'г', "h"}, {U'ґ', "g"}, {U'д', "d"}, {U'е', "e"}, {U'є', "e"},
    {U'ж', "z"}, {U'з', "z"}, {U'и', "y"}, {U'і', "i"}, {U'ї', "i"}, {U'й', "i"}, {U'к', "k"}, {U'л', "l"},
    {U'м', "m"}, {U'н', "n"}, {U'о', "o"}, {U'п', "p"}, {U'р', "r"}, {U'с', "s"}, {U'т', "t"}, {U'у', "u"},
    {U'ф', "f"}, {U'х', "h"}, {U'ц', "c"}, {U'ч', "c"}, {U'ш', "s"}, {U'щ', "s"}, {U'ь', ""},  {U'ю', "u"},
    {U'я', "a"}, {U'ы', "y"}, {U'э', "e"}, {U'ъ', ""},  {U'ё', "e"},
};

namespace text {
namespace {

constexpr int MAX_KEY_LENGTH = 50;
constexpr char32_t CYRILLIC_FIRST = 0x400;
constexpr char32_t CYRILLIC_LAST = 0x4FF;

// Direct lookup over the Cyrillic block; nullptr leaves the character as it is.
const std::array<const std::string_view*, CYRILLIC_LAST - CYRILLIC_FIRST + 1>& translit_index() {
  static const auto index = [] {
    std::array<const std::string_view*, CYRILLIC_LAST - CYRILLIC_FIRST + 1> table{};
    for (const auto& entry : _TRANSLIT) table[entry.cyrillic - CYRILLIC_FIRST] = &entry.latin;
    return table;
  }();
  return index;
}

// 0 for letters outside every group.
const std::array<int, 26>& phonetic_group_of() {
  static const auto groups = [] {
    std::array<int, 26> table{};
    int id = 0;
    for (std::string_view group : _PHONETIC_GROUPS) {
      ++id;
      for (char c : group) table[c - 'a'] = id;
    }
    return table;
  }();
  return groups;
}

// Substitution cost in half units: 0 equal, 1 near letters, 2 otherwise.
int substitution_cost(char32_t a, char32_t b) {
  if (a == b) return 0;
  if (a >= U'a' && a <= U'z' && b >= U'a' && b <= U'z') {
    const auto& groups = phonetic_group_of();
    int ga = groups[a - U'a'];
    if (ga != 0 && ga == groups[b - U'a']) return 1;
  }
  return 2;
}

// Distance in half units, or -1 once it can no longer fall below `limit_half` (exclusive).
int levenshtein_half(std::u32string_view a, std::u32string_view b, int limit_half) {
  if (a.empty()) return static_cast<int>(b.size()) * 2;
  if (b.empty()) return static_cast<int>(a.size()) * 2;
  // Both keys are capped at 50 characters by the callers that care about speed.
  std::vector<int> prev(b.size() + 1);
  std::vector<int> cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j) * 2;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i) * 2;
    int row_min = cur[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 2, cur[j - 1] + 2, prev[j - 1] + substitution_cost(a[i - 1], b[j - 1])});
      row_min = std::min(row_min, cur[j]);
    }
    // The final distance is never below a row's minimum.
    if (row_min >= limit_half) return -1;
    std::swap(prev, cur);
  }
  return prev[b.size()] < limit_half ? prev[b.size()] : -1;
}

bool is_key_char(char32_t c) {
  return c == U'\'' || is_word_char(c);
}

bool has_phrase_break(const QString& word) {
  for (char32_t c : word.toUcs4()) {
    if (!is_key_char(c)) return true;
  }
  return false;
}

bool is_upper_letter(char32_t c) {
  return QChar::category(c) == QChar::Letter_Uppercase;
}

// Python's str.isupper: at least one cased letter, and no lower- or title-case one.
bool all_cased_upper(const QString& text) {
  bool upper_seen = false;
  for (char32_t c : text.toUcs4()) {
    auto cat = QChar::category(c);
    if (cat == QChar::Letter_Lowercase || cat == QChar::Letter_Titlecase) return false;
    if (cat == QChar::Letter_Uppercase) upper_seen = true;
  }
  return upper_seen;
}

struct CustomKey {
  QString word;
  std::u32string key;
};

QString correct_line(const QString& line, const std::vector<CustomKey>& customs, double threshold,
                     int max_ngram) {
  static const QString SUFFIXES = QStringLiteral(".,!?;:");
  const QStringList words = line.split(QLatin1Char(' '));
  const qsizetype count = words.size();
  std::vector<std::u32string> keys;
  std::vector<bool> breaks;
  keys.reserve(count);
  breaks.reserve(count);
  for (const QString& w : words) {
    keys.push_back(norm_key(w));
    breaks.push_back(has_phrase_break(w));
  }

  QStringList out;
  out.reserve(count);
  std::u32string candidate;
  qsizetype i = 0;
  while (i < count) {
    double best_score = std::numeric_limits<double>::infinity();
    const CustomKey* best = nullptr;
    int best_n = 0;
    for (int n = 1; n <= max_ngram; ++n) {
      if (i + n > count) break;
      // Punctuation ends a phrase: only the last word of a candidate may carry it.
      if (n >= 2 && breaks[i + n - 2]) break;
      // Short words such as prepositions never start a phrase.
      if (n >= 2 && keys[i].size() <= 2) continue;
      candidate.clear();
      for (int k = 0; k < n; ++k) candidate += keys[i + k];
      if (candidate.empty() || candidate.size() > MAX_KEY_LENGTH) continue;

      for (const CustomKey& custom : customs) {
        const double longest = static_cast<double>(std::max(candidate.size(), custom.key.size()));
        const double diff = std::abs(static_cast<double>(candidate.size()) - static_cast<double>(custom.key.size()));
        if (diff > std::max(0.25 * longest, 2.0)) continue;
        // Only a score below both the threshold and the best so far matters; stop early otherwise.
        const double bound = std::min(threshold, best_score);
        const double limit = std::ceil(bound * longest * 2.0) + 1.0;
        // A huge or NaN threshold from the settings must not overflow the cast.
        const int limit_half = !(limit < 1e6) ? std::numeric_limits<int>::max()
                               : limit < 0.0  ? 0
                                              : static_cast<int>(limit);
        const int half = levenshtein_half(candidate, custom.key, limit_half);
        if (half < 0) continue;
        const double score = (half / 2.0) / longest;
        if (score < threshold && score < best_score) {
          best_score = score;
          best = &custom;
          best_n = n;
        }
      }
    }
    if (best) {
      QString replacement = apply_case(words[i], best->word);
      const QString& last = words[i + best_n - 1];
      if (!last.isEmpty() && SUFFIXES.contains(last.back())) replacement += last.back();
      out << replacement;
      i += best_n;
    } else {
      out << words[i];
      ++i;
    }
  }
  return out.join(QLatin1Char(' '));
}

}  // namespace

std::u32string norm_key(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text.at(i).unicode();
    qsizetype width = 1;
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
      width = 2;
    }
    if (is_key_char(c)) kept += QStringView(text).mid(i, width);
    i += width - 1;
  }
  const auto& index = translit_index();
  std::u32string key;
  key.reserve(kept.size());
  for (char32_t c : kept.toLower().toUcs4()) {
    if (c == U'\'') continue;
    if (c >= CYRILLIC_FIRST && c <= CYRILLIC_LAST && index[c - CYRILLIC_FIRST]) {
      for (char latin : *index[c - CYRILLIC_FIRST]) key += static_cast<char32_t>(latin);
    } else {
      key += c;
    }
  }
  return key;
}

double levenshtein(std::u32string_view a, std::u32string_view b) {
  return levenshtein_half(a, b, std::numeric_limits<int>::max()) / 2.0;
}

QString apply_case(const QString& sample, const QString& word) {
  if (code_point_count(sample) > 1 && all_cased_upper(sample)) return word.toUpper();
  if (!sample.isEmpty() && !word.isEmpty()) {
    const char32_t first = sample.toUcs4().front();
    if (is_upper_letter(first)) {
      const qsizetype width = word.at(0).isHighSurrogate() && word.size() > 1 ? 2 : 1;
      return word.left(width).toUpper() + word.mid(width);
    }
  }
  return word;
}

QString apply_custom_words(const QString& text, const QStringList& custom_words, double threshold,
                           int max_ngram) {
  if (text.isEmpty() || custom_words.isEmpty()) return text;
  std::vector<CustomKey> customs;
  customs.reserve(custom_words.size());
  for (const QString& word : custom_words) {
    std::u32string key = norm_key(word);
    if (!key.empty()) customs.push_back({word, std::move(key)});
  }
  if (customs.empty()) return text;

  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& line : lines) line = correct_line(line, customs, threshold, max_ngram);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace text

std::string apply_custom_words(const std::string& text, const std::vector<std::string>& custom_words,
                               double threshold, int max_ngram) {
  QStringList words;
  for (const auto& w : custom_words) words << text::from_utf8(w);
  return text::to_utf8(text::apply_custom_words(text::from_utf8(text), words, threshold, max_ngram));
}

std::string _norm_key(const std::string& text) {
  return QString::fromStdU32String(text::norm_key(text::from_utf8(text))).toStdString();
}

double _levenshtein(const std::string& a, const std::string& b) {
  return text::levenshtein(text::from_utf8(a).toStdU32String(), text::from_utf8(b).toStdU32String());
}

std::string _apply_case(const std::string& sample, const std::string& word) {
  return text::to_utf8(text::apply_case(text::from_utf8(sample), text::from_utf8(word)));
}

}  // namespace dorlix

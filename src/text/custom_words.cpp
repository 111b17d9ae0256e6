#include "text/custom_words.h"

#include "text/unicode_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace dorlix {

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

// Group number of each lower-case Latin letter; 0 for letters outside every group.
constexpr std::array<int, 26> PHONETIC_GROUP_OF = [] {
  std::array<int, 26> table{};
  int id = 0;
  for (std::string_view group : _PHONETIC_GROUPS) {
    ++id;
    for (char c : group) table[c - 'a'] = id;
  }
  return table;
}();

int phonetic_group(char32_t c) { return c >= U'a' && c <= U'z' ? PHONETIC_GROUP_OF[c - U'a'] : 0; }

// Substitution cost in half units: 0 equal, 1 near letters, 2 otherwise.
int substitution_cost(char32_t a, char32_t b) {
  if (a == b) return 0;
  const int group = phonetic_group(a);
  return group != 0 && group == phonetic_group(b) ? 1 : 2;
}

// Letter counts of a key with each phonetic group counted as one letter, folded into 64 buckets.
using LetterCounts = std::array<std::int16_t, 64>;

LetterCounts letter_counts(std::u32string_view key) {
  LetterCounts counts{};
  for (char32_t c : key) {
    const int group = phonetic_group(c);
    ++counts[(group != 0 ? 0x110000 + group : c) & 63];
  }
  return counts;
}

// A lower bound of the distance in whole edits: near-letter substitutions keep the counts, and
// every other edit removes at most one surplus letter from each side. Folding letters into
// buckets can only lower the bound, never raise it.
int count_lower_bound(const LetterCounts& a, const LetterCounts& b) {
  int surplus_a = 0;
  int surplus_b = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const int d = a[k] - b[k];
    if (d > 0)
      surplus_a += d;
    else
      surplus_b -= d;
  }
  return std::max(surplus_a, surplus_b);
}

// Distance in half units, or -1 once it can no longer fall below `limit_half` (exclusive).
// Insertions and deletions cost 2, so only cells within `band` of the diagonal can stay below the
// limit; the rest are never computed.
int levenshtein_half(std::u32string_view a, std::u32string_view b, int limit_half) {
  if (a.empty()) return static_cast<int>(b.size()) * 2;
  if (b.empty()) return static_cast<int>(a.size()) * 2;
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  const std::size_t band = limit_half == std::numeric_limits<int>::max()
                               ? std::max(n, m)
                               : static_cast<std::size_t>(std::max(limit_half - 1, 0)) / 2;
  if ((n > m ? n - m : m - n) > band) return -1;
  constexpr int FAR = std::numeric_limits<int>::max() / 4;

  // Candidates are capped at 50 characters, so the rows nearly always fit on the stack.
  constexpr std::size_t STACK_ROW = 128;
  std::array<int, STACK_ROW> prev_stack;
  std::array<int, STACK_ROW> cur_stack;
  std::vector<int> prev_heap;
  std::vector<int> cur_heap;
  int* prev = prev_stack.data();
  int* cur = cur_stack.data();
  if (m + 1 > STACK_ROW) {
    prev_heap.resize(m + 1);
    cur_heap.resize(m + 1);
    prev = prev_heap.data();
    cur = cur_heap.data();
  }
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j <= band ? static_cast<int>(j) * 2 : FAR;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > band ? i - band : 1;
    const std::size_t hi = std::min(m, i + band);
    cur[lo - 1] = lo == 1 && i <= band ? static_cast<int>(i) * 2 : FAR;
    int row_min = cur[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      cur[j] = std::min({prev[j] + 2, cur[j - 1] + 2, prev[j - 1] + substitution_cost(a[i - 1], b[j - 1])});
      row_min = std::min(row_min, cur[j]);
    }
    if (hi < m) cur[hi + 1] = FAR;
    // The final distance is never below a row's minimum.
    if (row_min >= limit_half) return -1;
    std::swap(prev, cur);
  }
  return prev[m] < limit_half ? prev[m] : -1;
}

bool is_key_char(char32_t c) { return c == U'\'' || is_word_char(c); }

bool has_phrase_break(const QString& word) {
  for (char32_t c : word.toUcs4()) {
    if (!is_key_char(c)) return true;
  }
  return false;
}

bool is_upper_letter(char32_t c) { return QChar::category(c) == QChar::Letter_Uppercase; }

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
  std::size_t order;  // position in the user's list: earlier wins a tie
  LetterCounts counts;
};

// Custom words grouped by key length, so a candidate meets only those the length filter lets
// through instead of the whole list.
using CustomsByLength = std::vector<std::vector<const CustomKey*>>;

QString correct_line(const QString& line, const CustomsByLength& customs, double threshold, int max_ngram) {
  static const QString SUFFIXES = QStringLiteral(".,!?;:");
  const QStringList words = line.split(QLatin1Char(' '));
  const qsizetype count = words.size();
  std::vector<std::u32string> keys;
  std::vector<bool> breaks;
  std::vector<LetterCounts> counts;
  keys.reserve(count);
  breaks.reserve(count);
  counts.reserve(count);
  for (const QString& w : words) {
    keys.push_back(norm_key(w));
    breaks.push_back(has_phrase_break(w));
    counts.push_back(letter_counts(keys.back()));
  }

  QStringList out;
  out.reserve(count);
  std::u32string candidate;
  LetterCounts candidate_counts;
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
      candidate_counts.fill(0);
      for (int k = 0; k < n; ++k) {
        candidate += keys[i + k];
        // NOLINTNEXTLINE(bugprone-narrowing-conversions): a candidate past MAX_KEY_LENGTH letters is dropped below
        for (std::size_t b = 0; b < candidate_counts.size(); ++b) candidate_counts[b] += counts[i + k][b];
      }
      if (candidate.empty() || candidate.size() > MAX_KEY_LENGTH) continue;

      const std::size_t length = candidate.size();
      const std::size_t shorter_by = std::max<std::size_t>(length / 4 + 1, 2);
      const std::size_t first_length = length > shorter_by ? length - shorter_by : 1;
      const std::size_t last_length = std::min(std::max(length + 2, length * 4 / 3 + 1), customs.size() - 1);
      for (std::size_t key_length = first_length; key_length <= last_length; ++key_length) {
        for (const CustomKey* custom_ptr : customs[key_length]) {
          const CustomKey& custom = *custom_ptr;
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
          // Each extra character costs a whole insertion at least.
          if (diff * 2.0 >= limit_half) continue;
          if (count_lower_bound(candidate_counts, custom.counts) * 2 >= limit_half) continue;
          const int half = levenshtein_half(candidate, custom.key, limit_half);
          if (half < 0) continue;
          const double score = (half / 2.0) / longest;
          const bool tie_with_earlier_word = best && score == best_score && n == best_n && custom.order < best->order;
          if (score < threshold && (score < best_score || tie_with_earlier_word)) {
            best_score = score;
            best = &custom;
            best_n = n;
          }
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

QString apply_custom_words(const QString& text, const QStringList& custom_words, double threshold, int max_ngram) {
  if (text.isEmpty() || custom_words.isEmpty()) return text;
  std::vector<CustomKey> customs;
  customs.reserve(custom_words.size());
  for (const QString& word : custom_words) {
    std::u32string key = norm_key(word);
    if (key.empty()) continue;
    const LetterCounts key_counts = letter_counts(key);
    customs.push_back({word, std::move(key), customs.size(), key_counts});
  }
  if (customs.empty()) return text;
  CustomsByLength by_length;
  for (const CustomKey& custom : customs) {
    if (by_length.size() <= custom.key.size()) by_length.resize(custom.key.size() + 1);
    by_length[custom.key.size()].push_back(&custom);
  }

  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& line : lines) line = correct_line(line, by_length, threshold, max_ngram);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace text

std::string apply_custom_words(const std::string& text, const std::vector<std::string>& custom_words, double threshold,
                               int max_ngram) {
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

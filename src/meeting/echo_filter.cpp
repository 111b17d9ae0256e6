/*
 * Drops from a text the sentences that repeat something a candidate utterance already said. The
 * text is cut into sentences, each sentence into lower-cased words, and those words are held
 * against the candidates until one matches, either by overall similarity or by a shared run of
 * words. Cutting works on UTF-32 code points, so an index never lands inside a character. Nothing
 * is remembered between calls.
 */
#include "meeting/echo_filter.h"

#include "meeting/similarity.h"
#include "text/unicode_text.h"

#include <QString>

#include <algorithm>
#include <span>

namespace dorlix {
namespace {

using Span = std::span<const std::string>;

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'…'; }

std::string utf8_of(const std::u32string& s, std::size_t from, std::size_t to) {
  return text::to_utf8(QString::fromUcs4(s.data() + from, static_cast<qsizetype>(to - from)));
}

bool contains_run(Span haystack, Span run) {
  if (run.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), run.begin(), run.end()) != haystack.end();
}

// Tries the whole utterance first, then overlapping windows of up to n + 2 words, moving by half
// the sentence. With a 4-word sentence and a 10-word utterance the windows start at 0, 2, 4 and 6
// and hold 6, 6, 6 and 4 words.
bool similar_to(Span s, const Words& w) {
  const std::size_t n = s.size();
  if (similarity_ratio<std::string>(s, Span(w)) >= ECHO_WORD_RATIO) return true;
  // A short remark echoed out of a long system utterance is diluted by the rest of it: compare
  // with stretches of the utterance a little longer than the remark.
  const std::size_t step = std::max<std::size_t>(1, n / 2);
  // An utterance shorter than the sentence still gets one window at 0, and the unsigned
  // subtraction never runs below zero.
  const std::size_t limit = std::max<std::size_t>(1, w.size() >= n ? w.size() - n + 1 : 0);
  for (std::size_t start = 0; start < limit; start += step) {
    const std::size_t end = std::min(w.size(), start + n + 2);
    if (similarity_ratio<std::string>(s, Span(w).subspan(start, end - start)) >= ECHO_WORD_RATIO) return true;
  }
  return false;
}

bool shares_run(Span s, const Words& w) {
  const std::size_t n = s.size();
  // A 9-word sentence may match on 3 words, a 12-word one needs 4, and from 13 words on it takes
  // 5.
  for (std::size_t k = std::min<std::size_t>(n, 8); k >= ECHO_NGRAM_MIN; --k) {
    // Three or four words prove echo only in a short sentence; five always do.
    if (3 * k < n && k < 5) break;
    for (std::size_t i = 0; i + k <= n; ++i) {
      if (contains_run(Span(w), s.subspan(i, k))) return true;
    }
  }
  return false;
}

}  // namespace

Words echo_words(std::string_view text) {
  const std::u32string lower = text::from_utf8(text).toLower().toStdU32String();
  Words words;
  std::size_t start = 0;
  // Runs one step past the end so that a word touching the end of the text is stored too.
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && text::is_word_char(lower[i])) continue;
    if (i > start) words.push_back(utf8_of(lower, start, i));
    start = i + 1;
  }
  return words;
}

std::vector<std::string> split_sentences(std::string_view text) {
  const std::u32string s = text::from_utf8(text).toStdU32String();
  std::vector<std::string> sentences;
  const auto add = [&](std::size_t from, std::size_t to) {
    std::string sentence =
        text::to_utf8(QString::fromUcs4(s.data() + from, static_cast<qsizetype>(to - from)).trimmed());
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
  };
  std::size_t start = 0;
  // Starts at 1 because the test looks back one character. A mark with no space after it, as in
  // "3.5", makes no cut.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!text::is_space(s[i]) || !ends_sentence(s[i - 1])) continue;
    add(start, i);
    while (i < s.size() && text::is_space(s[i])) ++i;
    start = i;
  }
  if (start < s.size()) add(start, s.size());
  return sentences;
}

bool is_echo(const Words& sentence, const std::vector<Words>& candidates) {
  // Very short answers are kept even when they match a candidate word for word.
  if (sentence.size() < 3) return false;
  const Span s(sentence);
  for (const Words& w : candidates) {
    if (similar_to(s, w) || shares_run(s, w)) return true;
  }
  return false;
}

std::string remove_echo(std::string_view text, const std::vector<Words>& candidates,
                        const std::function<void(const std::string& sentence)>& on_dropped) {
  if (candidates.empty()) return std::string(text);
  std::string kept;
  for (const std::string& sentence : split_sentences(text)) {
    if (is_echo(echo_words(sentence), candidates)) {
      if (on_dropped) on_dropped(sentence);
      continue;
    }
    // Whatever white space stood between sentences is replaced here, so line breaks there are lost
    // once there are candidates. If every sentence is echo the result is empty.
    if (!kept.empty()) kept += ' ';
    kept += sentence;
  }
  return kept;
}

}  // namespace dorlix

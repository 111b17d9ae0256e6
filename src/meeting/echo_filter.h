#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

inline constexpr double ECHO_WORD_RATIO = 0.55;
inline constexpr std::size_t ECHO_NGRAM_MIN = 3;

using Words = std::vector<std::string>;

// The maximal runs of word characters (letters and numerics of any script, "_") of the
// lower-cased text.
Words echo_words(std::string_view text);

// Cut after ".", "!", "?" or "…" where white space follows; each trimmed, empty ones left out.
std::vector<std::string> split_sentences(std::string_view text);

// A sentence of three words or more that the loudspeakers carried back from one of `candidates`
// (system utterances, oldest first): close enough as a whole or to a stretch of one, or sharing a
// run of words long enough to rule out chance.
bool is_echo(const Words& sentence, const std::vector<Words>& candidates);

// The text without its echoed sentences, the kept ones joined by single spaces; `on_dropped`
// hears each sentence that went. Without candidates the text comes back as it was.
std::string remove_echo(std::string_view text, const std::vector<Words>& candidates,
                        const std::function<void(const std::string& sentence)>& on_dropped = {});

}  // namespace dorlix

#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <ranges>
#include <span>
#include <vector>

namespace dorlix {

namespace similarity_detail {

// The elements of both sequences as small integers, so the search compares and indexes numbers
// whatever the element type is. An id of -1 marks an element of `a` that `b` lacks.
struct Encoded {
  std::vector<int> a;          // id of each element of a, or -1
  std::vector<int> b;          // id of each element of b
  std::vector<int> first;      // per id + 1: where its positions in b start in `positions`
  std::vector<int> positions;  // b's positions of each id, ascending
};

int matched_elements(const Encoded& e);

template <typename T, typename Hash, typename Eq>
Encoded encode(std::span<const T> a, std::span<const T> b) {
  // An open-addressing table of ids, each standing for its first position in b: one allocation
  // instead of a node per distinct element, which dominated short lines.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(8, 2 * b.size()));
  const int shift = 64 - std::countr_zero(capacity);
  std::vector<int> table(capacity, -1);
  std::vector<int> first_position;
  const Hash hash;
  const Eq eq;
  const auto slot_of = [&](const T& element) -> int& {
    std::size_t k =
        static_cast<std::size_t>((static_cast<std::uint64_t>(hash(element)) * 0x9E3779B97F4A7C15ull) >> shift);
    while (table[k] >= 0 &&
           !eq(b[static_cast<std::size_t>(first_position[static_cast<std::size_t>(table[k])])], element)) {
      k = (k + 1) & (capacity - 1);
    }
    return table[k];
  };

  Encoded e;
  e.b.reserve(b.size());
  std::vector<int> counts;
  for (std::size_t j = 0; j < b.size(); ++j) {
    int& slot = slot_of(b[j]);
    if (slot < 0) {
      slot = static_cast<int>(counts.size());
      counts.push_back(0);
      first_position.push_back(static_cast<int>(j));
    }
    ++counts[static_cast<std::size_t>(slot)];
    e.b.push_back(slot);
  }
  e.a.reserve(a.size());
  for (const T& element : a) e.a.push_back(slot_of(element));

  e.first.assign(counts.size() + 1, 0);
  for (std::size_t id = 0; id < counts.size(); ++id) e.first[id + 1] = e.first[id] + counts[id];
  e.positions.resize(b.size());
  std::vector<int> fill(e.first.begin(), e.first.end() - 1);
  for (std::size_t j = 0; j < b.size(); ++j) {
    e.positions[static_cast<std::size_t>(fill[static_cast<std::size_t>(e.b[j])]++)] = static_cast<int>(j);
  }
  return e;
}

}  // namespace similarity_detail

// Gestalt pattern matching (Ratcliff and Obershelp): 2M / (|a| + |b|), where M counts the
// elements of the matching blocks, and 1.0 for two empty sequences. Each block is the longest
// run common to its ranges, the earliest in a, then in b. Every element counts however often it
// occurs: a frequent letter of a long line is still part of the words an echo repeats.
template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
double similarity_ratio(std::span<const T> a, std::span<const T> b) {
  const std::size_t total = a.size() + b.size();
  if (total == 0) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const auto encoded = similarity_detail::encode<T, Hash, Eq>(a, b);
  return 2.0 * similarity_detail::matched_elements(encoded) / static_cast<double>(total);
}

// For any two contiguous sequences of one element type: strings, vectors of words.
template <std::ranges::contiguous_range R>
double similarity_ratio(const R& a, const R& b) {
  using T = std::ranges::range_value_t<R>;
  return similarity_ratio<T>(std::span<const T>(std::ranges::data(a), std::ranges::size(a)),
                             std::span<const T>(std::ranges::data(b), std::ranges::size(b)));
}

}  // namespace dorlix

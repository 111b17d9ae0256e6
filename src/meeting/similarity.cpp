#include "meeting/similarity.h"

namespace dorlix::similarity_detail {

namespace {

struct Block {
  int i = 0;
  int j = 0;
  int size = 0;
};

struct Range {
  int alo, ahi, blo, bhi;
};

// The longest runs of equal elements of the range that are at least `stride` long, and of those
// the earliest in a, then in b; size 0 when there is none. A run that long covers one of every
// `stride` consecutive rows of a, so only those rows are searched, each match grown both ways.
Block longest_block_of_at_least(const Encoded& e, const Range& r, int stride) {
  const int* a = e.a.data();
  const int* b = e.b.data();
  Block best;
  for (int row = r.alo; row < r.ahi; row += stride) {
    const int id = a[row];
    if (id < 0) continue;
    const int* begin = e.positions.data() + e.first[static_cast<std::size_t>(id)];
    const int* end = e.positions.data() + e.first[static_cast<std::size_t>(id) + 1];
    for (const int* p = std::lower_bound(begin, end, r.blo); p != end && *p < r.bhi; ++p) {
      int i = row;
      int j = *p;
      while (i > r.alo && j > r.blo && a[i - 1] == b[j - 1]) {
        --i;
        --j;
      }
      // Found from an earlier row already.
      if (i <= row - stride) continue;
      int size = row - i + 1;
      while (i + size < r.ahi && j + size < r.bhi && a[i + size] == b[j + size]) ++size;
      if (size < stride) continue;
      if (size > best.size || (size == best.size && (i < best.i || (i == best.i && j < best.j)))) best = {i, j, size};
    }
  }
  return best;
}

// The longest common run, earliest in a, then in b. Searching at a stride no longer than the
// answer finds it; halving from the longest possible run gets there at about twice the cost of
// the last search, which reads only every answer-th row.
Block longest_block(const Encoded& e, const Range& r) {
  for (int stride = std::min(r.ahi - r.alo, r.bhi - r.blo);; stride /= 2) {
    const Block block = longest_block_of_at_least(e, r, stride);
    if (block.size > 0 || stride == 1) return block;
  }
}

}  // namespace

int matched_elements(const Encoded& e) {
  std::vector<Range> pending{{0, static_cast<int>(e.a.size()), 0, static_cast<int>(e.b.size())}};
  int matched = 0;
  while (!pending.empty()) {
    const Range r = pending.back();
    pending.pop_back();
    const Block block = longest_block(e, r);
    if (block.size == 0) continue;
    matched += block.size;
    if (r.alo < block.i && r.blo < block.j) pending.push_back({r.alo, block.i, r.blo, block.j});
    if (block.i + block.size < r.ahi && block.j + block.size < r.bhi) {
      pending.push_back({block.i + block.size, r.ahi, block.j + block.size, r.bhi});
    }
  }
  return matched;
}

}  // namespace dorlix::similarity_detail

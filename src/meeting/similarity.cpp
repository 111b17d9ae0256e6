#include "meeting/similarity.h"

namespace dorlix::similarity_detail {

namespace {

struct Block {
  int i = 0;
  int j = 0;
  int size = 0;
};

// The run lengths of the previous row of a and of the current one, indexed by b position + 1.
// Only the entries a row touched are reset, so no row costs more than its matches.
class RunRows {
 public:
  explicit RunRows(std::size_t b_size) : previous_(b_size + 1, 0), current_(b_size + 1, 0) {}

  int previous_ending_before(int j) const { return previous_[static_cast<std::size_t>(j)]; }
  void set_current(int j, int length) {
    current_[static_cast<std::size_t>(j) + 1] = length;
    current_touched_.push_back(j + 1);
  }
  void next_row() {
    for (const int k : previous_touched_) previous_[static_cast<std::size_t>(k)] = 0;
    previous_touched_.clear();
    std::swap(previous_, current_);
    std::swap(previous_touched_, current_touched_);
  }
  // After a search only the last row holds entries; clearing it leaves both rows clean.
  void reset() { next_row(); }

 private:
  std::vector<int> previous_;
  std::vector<int> current_;
  std::vector<int> previous_touched_;
  std::vector<int> current_touched_;
};

// The longest run of equal non-popular elements in a[alo, ahi) and b[blo, bhi), earliest in a,
// then in b, grown on both sides over any equal elements.
Block longest_block(const Encoded& e, RunRows& rows, int alo, int ahi, int blo, int bhi) {
  Block best{alo, blo, 0};
  rows.reset();
  for (int i = alo; i < ahi; ++i) {
    const int id = e.a[static_cast<std::size_t>(i)];
    if (id >= 0 && !e.popular[static_cast<std::size_t>(id)]) {
      const int* begin = e.positions.data() + e.first[static_cast<std::size_t>(id)];
      const int* end = e.positions.data() + e.first[static_cast<std::size_t>(id) + 1];
      for (const int* p = std::lower_bound(begin, end, blo); p != end && *p < bhi; ++p) {
        const int j = *p;
        const int length = rows.previous_ending_before(j) + 1;
        rows.set_current(j, length);
        if (length > best.size) best = {i - length + 1, j - length + 1, length};
      }
    }
    rows.next_row();
  }
  // Popular elements alone never make a block, not even at the start of the ranges.
  if (best.size == 0) return best;
  const auto same = [&](int i, int j) { return e.a[static_cast<std::size_t>(i)] == e.b[static_cast<std::size_t>(j)]; };
  while (best.i > alo && best.j > blo && same(best.i - 1, best.j - 1)) {
    --best.i;
    --best.j;
    ++best.size;
  }
  while (best.i + best.size < ahi && best.j + best.size < bhi && same(best.i + best.size, best.j + best.size)) {
    ++best.size;
  }
  return best;
}

}  // namespace

int matched_elements(const Encoded& e) {
  struct Range {
    int alo, ahi, blo, bhi;
  };
  RunRows rows(e.b.size());
  std::vector<Range> pending{{0, static_cast<int>(e.a.size()), 0, static_cast<int>(e.b.size())}};
  int matched = 0;
  while (!pending.empty()) {
    const Range r = pending.back();
    pending.pop_back();
    const Block block = longest_block(e, rows, r.alo, r.ahi, r.blo, r.bhi);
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

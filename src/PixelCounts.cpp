#include "PixelCounts.h"

#include <algorithm>
#include <memory>

namespace {

constexpr unsigned kLowBits = 16;
constexpr uint32_t kLow = 1u << kLowBits;
// Below this many entries a group is sorted instead of counted: scanning
// the 65,536 counters would cost more.
constexpr size_t kSortBelow = kLow / 16;

// Records gathered for countIds()'s `take`.
class Batch {
 public:
  explicit Batch(const std::function<bool(const CIdCount*, size_t)>& take) : take_(take) {}
  bool add(uint32_t id, uint32_t count) {
    records_[size_++] = CIdCount{id - 1, count};
    return size_ < kCountBatch || flush();
  }
  bool flush() {
    const size_t size = size_;
    size_ = 0;
    return size == 0 || take_(records_.get(), size);
  }

 private:
  const std::function<bool(const CIdCount*, size_t)>& take_;
  std::unique_ptr<CIdCount[]> records_{new CIdCount[kCountBatch]};
  size_t size_ = 0;
};

// Adds the counts of the sorted entries [first, last).
bool countSorted(const uint32_t* first, const uint32_t* last, Batch& batch) {
  while (first < last) {
    const uint32_t id = *first;
    const uint32_t* end = first + 1;
    while (end < last && *end == id) ++end;
    if (id != 0 && !batch.add(id, uint32_t(end - first))) return false;
    first = end;
  }
  return true;
}

}  // namespace

bool countIds(uint32_t* ids, size_t n, const std::function<bool(const CIdCount* records, size_t size)>& take) {
  if (n == 0) return true;
  Batch batch(take);
  uint32_t largest = 0;
  for (size_t i = 0; i < n; ++i) largest = std::max(largest, ids[i]);
  const size_t groups = size_t(largest >> kLowBits) + 1;
  // Where each group starts once the entries are grouped, and how far each
  // is filled.
  std::vector<uint32_t> start(groups + 1, 0), filled(groups);
  for (size_t i = 0; i < n; ++i) ++start[(ids[i] >> kLowBits) + 1];
  for (size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
  std::copy(start.begin(), start.end() - 1, filled.begin());
  // In place: every entry not yet in its group's part is swapped into it,
  // and the entry it displaces goes on to its own.
  for (size_t g = 0; g < groups; ++g) {
    while (filled[g] < start[g + 1]) {
      uint32_t id = ids[filled[g]];
      size_t home = id >> kLowBits;
      while (home != g) {
        std::swap(id, ids[filled[home]++]);
        home = id >> kLowBits;
      }
      ids[filled[g]++] = id;
    }
  }
  std::unique_ptr<uint32_t[]> tally;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t* first = ids + start[g];
    uint32_t* last = ids + start[g + 1];
    if (first == last) continue;
    if (size_t(last - first) < kSortBelow) {
      std::sort(first, last);
      if (!countSorted(first, last, batch)) return false;
      continue;
    }
    if (!tally) tally.reset(new uint32_t[kLow]());
    for (const uint32_t* p = first; p < last; ++p) ++tally[*p & (kLow - 1)];
    const uint32_t base = uint32_t(g) << kLowBits;
    for (uint32_t low = 0; low < kLow; ++low) {
      if (tally[low] == 0) continue;
      const uint32_t id = base | low;
      const uint32_t count = tally[low];
      tally[low] = 0;
      if (id != 0 && !batch.add(id, count)) {
        std::fill(tally.get(), tally.get() + kLow, 0u);
        return false;
      }
    }
  }
  return batch.flush();
}

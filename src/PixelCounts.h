// The reduction of one ID map to how many of its pixels show each ID: the
// column of a visibility table (rows are primitives, columns views).
//
// countIds() works in place on the map, with no buffer the size of the map
// or of the mesh: it groups the IDs by their high 16 bits, in place, then
// counts each group's low 16 bits in 65,536 counters (or sorts a small
// group), so that the counts come out in increasing ID order, in batches
// of at most kCountBatch. The memory it takes is about 320 KiB plus 8 bytes
// per group in use.

#ifndef FACETRIX_PIXELCOUNTS_H_
#define FACETRIX_PIXELCOUNTS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// How many pixels of a map show the primitive in row `row` (ID row + 1).
class CIdCount {
 public:
  uint32_t row;
  uint32_t count;
};

// The most records countIds() hands over at once (64 KiB of them).
constexpr size_t kCountBatch = 8192;

// Counts the IDs of the `n` entries at `ids` and hands one record per ID
// other than 0 (the background) that occurs, in increasing row order, to
// `take(records, size)`, in batches of 1 to kCountBatch records (valid only
// during the call). Stops and returns false as soon as `take` returns
// false; else true. The entries are reordered (the map is lost) but keep
// their values. `n` must be below 2^32.
bool countIds(uint32_t* ids, size_t n, const std::function<bool(const CIdCount* records, size_t size)>& take);

#endif  // FACETRIX_PIXELCOUNTS_H_

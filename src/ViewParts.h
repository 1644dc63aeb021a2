// The maps of one view that several worker processes render in parts, each
// part a band of the view's rows (see RowBands.h), gathered in memory that
// they all share, so that the part that ends last writes the view's files
// as a worker writes a whole view's.
//
// The record is made in the parent before the workers are forked (they
// inherit its memory file), and each part then maps the file for the
// view's size, copies its rows into it and says that it is done; the one
// whose call finds every part done takes the whole maps. A worker that
// dies before it says so leaves the view without a last part: nobody
// writes it, and the parent reports the view failed, as it would a whole
// view's.

#ifndef FACETRIX_VIEWPARTS_H_
#define FACETRIX_VIEWPARTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

class CViewParts {
 public:
  CViewParts() = default;
  CViewParts(const CViewParts&) = delete;
  CViewParts& operator=(const CViewParts&) = delete;
  // Unmaps the maps and closes the file (in each process that has them).
  ~CViewParts();

  // In the parent, before forking: the memory file of a view of `parts`
  // parts. Returns false with one line in `why` when it cannot be made.
  bool create(int parts, std::string* why);

  // In a part: maps the file with room for `pixels` IDs and, with
  // `withDepth`, as many depths (every part of a view asks for the same),
  // at `ids` and `depth` (null without depth). Returns false with one line
  // in `why` when it cannot (no memory); then only done() may be called.
  bool open(size_t pixels, bool withDepth, std::string* why);

  // Says that this process's part is done, `failed` or not; the same
  // process must not say it twice. Returns true in the process whose part
  // is the last, with `anyFailed` telling whether any part (its own
  // included) failed: that process then has the whole maps at `ids` and
  // `depth` when none did. Returns false elsewhere (the maps are then no
  // longer mapped in this process), and for a record that was not created.
  bool done(bool failed, bool* anyFailed);

  // In a part: open() for a width x height view (with depth maps when
  // `withDepth`), then copies rows first .. first + rows - 1 of `partIds`
  // and `partDepth` (whole maps of that size, with the band's rows in
  // place; not read when rows is 0) into the shared maps, and done(). Returns
  // true in the view's last part when no part failed: the whole maps are
  // then at `ids` and `depth`. Returns false otherwise, with one line in
  // `why` when this part could not map the memory (it then counts as
  // failed).
  bool addPart(const uint32_t* partIds, const float* partDepth, bool withDepth, int32_t width, int32_t height,
               int32_t first, int32_t rows, std::string* why);

  // Gives the maps' memory back (after the last part has written them).
  void release();

  uint32_t* ids = nullptr;
  float* depth = nullptr;

 private:
  struct Header;
  int fd_ = -1;
  int parts_ = 0;
  void* mapped_ = nullptr;
  size_t mappedBytes_ = 0;
  Header* header_ = nullptr;
};

#endif  // FACETRIX_VIEWPARTS_H_

// The visibility table of many views of one mesh, written as a file while
// the views come in: row r is the primitive with ID r + 1 (faces, then
// edges, then vertices), column j is view j, and each value is how many
// pixels of that view show that primitive. Only the values that are not 0
// are stored, column by column (compressed sparse columns).
//
// Files, both little-endian:
// - .npz: the uncompressed zip that scipy.sparse.save_npz(compressed=False)
//   writes for a CSC matrix: `indices.npy` (row of each value, '<i4', or
//   '<i8' past 2^31 - 1 rows), `data.npy` (the counts, '<i4'), `indptr.npy`
//   (where each column starts, ncols + 1 entries, '<i4', or '<i8' past
//   2^31 - 1 values), `format.npy` (b'csc'), `shape.npy` ('<i8', (rows,
//   ncols)); and `views.npy`, the views' names ('<U', one per column; bytes
//   that are not UTF-8 read as os.fsdecode reads them). Zip64 records are
//   used where sizes or offsets pass 4 GiB.
// - .mat: a level-5 MAT-file with `views`, a 1 x ncols cell array of char
//   (UTF-8), and `visibility`, a sparse double rows x ncols matrix. Such a
//   file holds at most 2^31 - 1 rows and values and 4 GiB a variable.
//   matio is not used for it: its writer takes the whole matrix in memory.
//
// The values of the column in progress go to the file as they come, the
// counts through a nameless scratch file beside it; columns that come in
// ahead of their turn wait in two more such files (rows, counts) until it
// comes, and are then copied by the kernel. Memory: the names, 8 bytes a
// column, a few MiB of buffers, and for each column ahead of its turn its
// places in the waiting files and at most one block or record cut between
// two calls, however large the table.
//
// The bytes can be made where the counts are counted: packCounts() turns
// records into blocks that hold the file's own bytes of the rows and the
// counts (and, for .npz, their CRC-32s), so that addPacked() only puts
// them in place. add() packs records itself; both give the same file.
//
// The file is new beside its name until finish() renames it into place;
// abandon(), a failure or destruction without finish() remove it.

#ifndef FACETRIX_VISIBILITYTABLE_H_
#define FACETRIX_VISIBILITYTABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PixelCounts.h"

enum class CTableFormat { kNpz, kMat };

// The format that `path`'s extension names (.npz or .mat, in any case);
// false for any other.
bool tableFormatOf(const std::string& path, CTableFormat* format);

// The most records in one block of packCounts(): a block of 4,096 records
// takes at most 48 KiB and 32 bytes.
constexpr size_t kPackedRecords = 4096;

// Appends to `blocks` the records at `records` (`size` of them, of one
// column, in increasing row order, each row below `rows`, each count from
// 1 to 2^31 - 1), in blocks of at most kPackedRecords records each, in the
// form of a table of `rows` rows in `format`: rows in the table's index
// type, counts as '<i4' (.npz) or doubles (.mat). Returns false, with the
// first row that is not such in `badRow`, when the records are not such;
// `blocks` may then hold some blocks.
bool packCounts(CTableFormat format, uint64_t rows, const CIdCount* records, size_t size, std::string* blocks,
                uint64_t* badRow);

class CVisibilityTableState;

class CVisibilityTable {
 public:
  CVisibilityTable();
  ~CVisibilityTable();
  CVisibilityTable(const CVisibilityTable&) = delete;
  CVisibilityTable& operator=(const CVisibilityTable&) = delete;

  // Starts the table for `path`, in the format its extension names, with
  // `rows` rows and one column for each of `names` (in order). Returns false,
  // with one line naming `path` in `error`, when the file cannot be made
  // or the table could never fit the format.
  bool begin(const std::string& path, uint64_t rows, const std::vector<std::string>& names, std::string* error);

  // Adds `size` bytes of CIdCount records to column `column`: the records
  // of a column, in increasing row order, each row below `rows`, may come
  // in any number of calls cut anywhere, and columns in any order. Returns
  // false, with one line in `error`, when the records are not such or the
  // file cannot be written; the table has then failed: every later call
  // fails, and the file is removed.
  bool add(size_t column, const char* bytes, size_t size, std::string* error);

  // As add(), with `size` bytes of blocks of packCounts() for this table's
  // format and rows, cut anywhere; each block's first row must lie after
  // the column's rows before it.
  bool addPacked(size_t column, const char* bytes, size_t size, std::string* error);

  // Marks column `column` complete, as add() fails.
  bool endColumn(size_t column, std::string* error);

  // Once every column is complete: writes the rest of the file and renames
  // it over `path`. Returns false, with one line in `error`, when it
  // cannot; then no file is left.
  bool finish(std::string* error);

  // Removes the new file and drops what is kept; the table has failed.
  void abandon();

 private:
  bool takesCounts(size_t column, std::string* error);

  std::unique_ptr<CVisibilityTableState> state_;
};

#endif  // FACETRIX_VISIBILITYTABLE_H_

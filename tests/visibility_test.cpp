// The visibility table: countIds() against a plain tally; the table file
// written from columns that come in any order and cut anywhere, as SciPy
// reads it, and the same bytes from blocks packed where the counts are
// made; and facetrix-render --visibility: the table equals the counts
// of the maps written in the same run (read back by NumPy and SciPy, and by
// GNU Octave where it is installed), shards combine into the whole, a
// failed view leaves no table, and bad use is one line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "PixelCounts.h"
#include "RunTool.h"
#include "TestFiles.h"
#include "VisibilityTable.h"

// Checks three steps that feed one another: countIds() turns a map of IDs into records of row and
// count, CVisibilityTable turns records or packCounts() blocks into a file, and the command-line
// tool does both in one run. The table helpers call begin(), then add() or addPacked() and one
// endColumn() for each column, then finish(). Files are judged by scripts run in a temporary
// directory, whose printed text is compared, or byte for byte against a second way of writing
// them. This operator stands outside the unnamed namespace so that the comparison of two vectors
// finds it by argument-dependent lookup.
bool operator==(const CIdCount& a, const CIdCount& b) { return a.row == b.row && a.count == b.count; }

namespace {

// Names the same interpreter path as python() below, so a yes here holds for the scripts run
// there. Both modules must import, or the exit status is not 0.
bool haveScipy() { return std::system("/usr/bin/python3 -c 'import scipy.sparse, scipy.io' > /dev/null 2>&1") == 0; }
// The shell looks the program up on the PATH without starting it, so the probe costs little;
// octave() starts it by the same bare name.
bool haveOctave() { return std::system("command -v octave-cli > /dev/null 2>&1") == 0; }

// Runs a Python script in `dir` and returns what it printed.
std::string python(const TempDir& dir, const std::string& code) {
  dir.write("check.py", code);
  // The cd lets scripts open the test's files by bare names. Standard error joins the output, so a
  // traceback shows in the failure message, and a mere warning makes an exact comparison such as
  // "ok\n" fail. The check is EXPECT because ASSERT needs a function that returns void; after a
  // failure the caller still gets the text.
  EXPECT_EQ(std::system(("cd " + dir.path + " && /usr/bin/python3 check.py > python.txt 2>&1").c_str()), 0)
      << readFile(dir.file("python.txt"));
  return readFile(dir.file("python.txt"));
}

// As python(), but standard error goes to a file of its own: a warning from Octave does not
// disturb the compared output and is shown when the exit status is not 0. --norc keeps start-up
// files from changing the result.
std::string octave(const TempDir& dir, const std::string& code) {
  dir.write("check.m", code);
  EXPECT_EQ(std::system(("cd " + dir.path + " && octave-cli --no-gui --norc check.m > octave.txt 2> octave.err").c_str()), 0)
      << readFile(dir.file("octave.err"));
  return readFile(dir.file("octave.txt"));
}

// Collects what countIds() hands over in batches into one list. `ids` is taken by value, so the
// caller can tally its own vector afterwards whatever happens to the buffer passed here.
std::vector<CIdCount> counted(std::vector<uint32_t> ids, size_t* batches = nullptr) {
  std::vector<CIdCount> out;
  EXPECT_TRUE(countIds(ids.data(), ids.size(), [&](const CIdCount* records, size_t size) {
    // The contract of a batch: it holds at least one record and at most kCountBatch, so a map of
    // background alone must lead to no call at all.
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, kCountBatch);
    // The records are copied during the call, so nothing here relies on the pointer once the
    // callback has returned.
    out.insert(out.end(), records, records + size);
    if (batches) ++*batches;
    return true;
  }));
  return out;
}

// The reference for countIds(): ID 0 is background and is dropped, ID k becomes row k - 1, and
// std::map yields the rows in increasing order. For example the IDs 0, 3, 3, 1 give the records
// {0, 1} and {2, 2}.
std::vector<CIdCount> tallied(const std::vector<uint32_t>& ids) {
  std::map<uint32_t, uint32_t> tally;
  for (uint32_t id : ids) {
    if (id != 0) ++tally[id];
  }
  std::vector<CIdCount> out;
  for (const auto& [id, count] : tally) out.push_back(CIdCount{id - 1, count});
  return out;
}

TEST(CountIds, EqualsAPlainTally) {
  std::mt19937 rng(7);
  struct Case {
    const char* what;
    size_t n;
    uint32_t largest;  // IDs drawn from 0 .. largest
  };
  // Dense groups (counted) and sparse ones (sorted), IDs up to 2^32 - 1,
  // more distinct IDs than one batch holds.
  const Case cases[] = {{"empty", 0, 0},          {"background only", 1000, 0}, {"one group", 5000, 300},
                        {"dense groups", 400000, 200000}, {"sparse groups", 3000, 0xFFFFFFFFu},
                        {"mixed", 200000, 5000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> ids(c.n);
    std::uniform_int_distribution<uint32_t> pick(0, c.largest);
    for (uint32_t& id : ids) id = pick(rng);
    // Puts the upper end of the range into the map for certain; a random draw of 3000 out of 2^32
    // values would hardly hit it. For 0xFFFFFFFF the row must come out as 0xFFFFFFFE. The test on
    // the size keeps the empty map from being indexed.
    if (c.n > 10) ids[3] = c.largest;
    size_t batches = 0;
    const std::vector<CIdCount> got = counted(ids, &batches);
    EXPECT_TRUE(got == tallied(ids));
    // The number of records divided by kCountBatch, rounded up: every batch but the last must be
    // full, and no records must mean 0 batches.
    EXPECT_EQ(batches, (got.size() + kCountBatch - 1) / kCountBatch);
  }
  // A `take` that refuses stops the count.
  std::vector<uint32_t> ids(100000);
  // The IDs 1 to 100000, all distinct, give 100000 records. The check below needs them to fill
  // more than one batch, so a kCountBatch of 100000 or more would call for a longer list.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = uint32_t(i + 1);
  size_t calls = 0;
  // The first call returns true (1 < 2) and the second false (2 < 2). countIds() must then return
  // false itself and make no third call.
  EXPECT_FALSE(countIds(ids.data(), ids.size(), [&](const CIdCount*, size_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

// Columns of made-up counts, each in increasing row order.
std::vector<std::vector<CIdCount>> madeUpColumns(uint64_t rows, size_t columns, std::mt19937& rng) {
  std::vector<std::vector<CIdCount>> out(columns);
  for (size_t j = 0; j < columns; ++j) {
    if (j == 2) continue;  // an empty column
    for (uint32_t r = 0; r < rows; ++r) {
      // Takes about one row in three. Counts run from 1 to 1000 and so are never 0, which the
      // table refuses; rows rise because r does.
      if (rng() % 3 == 0) out[j].push_back(CIdCount{r, 1 + uint32_t(rng() % 1000)});
    }
  }
  return out;
}

// The table written with the columns in the order `order`, each handed
// over in pieces cut at odd byte counts.
bool writeTable(const std::string& path, uint64_t rows, const std::vector<std::string>& names,
                const std::vector<std::vector<CIdCount>>& columns, const std::vector<size_t>& order, std::string* error) {
  CVisibilityTable table;
  if (!table.begin(path, rows, names, error)) return false;
  // `j` is the column's place in the table, whatever its turn in `order`, so the finished file
  // must not depend on the order of this loop.
  for (size_t j : order) {
    const char* bytes = reinterpret_cast<const char*>(columns[j].data());
    const size_t size = columns[j].size() * sizeof(CIdCount);
    // An empty column skips this loop but still reaches endColumn(): finish() refuses a table in
    // which a column was not ended.
    for (size_t at = 0; at < size;) {
      // Pieces of 1 to 29 bytes whose cuts fall inside records, so add() has to keep a partial
      // record from one call to the next. Column 0 is cut into 1, 8, 6, 19 bytes and so on; min()
      // trims the last piece to what is left.
      const size_t piece = std::min<size_t>(size - at, 1 + (at * 7 + j) % 29);
      if (!table.add(j, bytes + at, piece, error)) return false;
      at += piece;
    }
    if (!table.endColumn(j, error)) return false;
  }
  return table.finish(error);
}

TEST(VisibilityTable, ColumnsInAnyOrderGiveTheTable) {
  if (!haveScipy()) GTEST_SKIP() << "Debian's python3-scipy is not installed";
  TempDir dir;
  std::mt19937 rng(3);
  const uint64_t rows = 500;
  // Names that are not ASCII, and one that is not UTF-8 at all.
  const std::vector<std::string> names = {"a", "caméra_7", "empty", "\xff" "raw", "x🙂", "left_0001"};
  const std::vector<std::vector<CIdCount>> columns = madeUpColumns(rows, names.size(), rng);
  std::string text = "rows, cols = " + std::to_string(rows) + ", " + std::to_string(names.size()) + "\nentries = [";
  for (size_t j = 0; j < columns.size(); ++j) {
    // The expected entries go to Python as source text, in the order row, column, count. Zero
    // cells are not listed, as the script starts from an array of zeros.
    for (const CIdCount& c : columns[j]) text += "(" + std::to_string(c.row) + "," + std::to_string(j) + "," + std::to_string(c.count) + "),";
  }
  dir.write("want.py", text + "]\n");
  // The ending chooses the format, and T.NPZ checks that its case does not matter. For each name
  // the same columns are written in order, reversed and shuffled, and all the files must read back
  // alike.
  for (const std::string name : {"t.npz", "t.mat", "T.NPZ"}) {
    SCOPED_TRACE(name);
    std::vector<size_t> order = {0, 1, 2, 3, 4, 5};
    std::string error;
    ASSERT_TRUE(writeTable(dir.file(name), rows, names, columns, order, &error)) << error;
    std::reverse(order.begin(), order.end());
    ASSERT_TRUE(writeTable(dir.file("reversed-" + name), rows, names, columns, order, &error)) << error;
    std::shuffle(order.begin(), order.end(), rng);
    ASSERT_TRUE(writeTable(dir.file("shuffled-" + name), rows, names, columns, order, &error)) << error;
  }
  // The byte 0xff, which is not UTF-8, comes back in two ways: from the .npz as the string
  // os.fsdecode() makes of it, from the .mat as the replacement character U+FFFD. testzip() checks
  // the CRC of each zip entry. The value types differ as well: int32 in the .npz, double in the
  // .mat, since a MAT-file's sparse matrix holds doubles.
  const std::string out = python(dir,
                                 "import os, numpy as np, scipy.sparse, scipy.io, zipfile\n"
                                 "from want import rows, cols, entries\n"
                                 "want = np.zeros((rows, cols), np.int64)\n"
                                 "for r, c, v in entries: want[r, c] = v\n"
                                 "names = ['a', 'caméra_7', 'empty', os.fsdecode(b'\\xffraw'), 'x🙂', 'left_0001']\n"
                                 "for f in ['t.npz', 'reversed-t.npz', 'shuffled-t.npz', 'T.NPZ', 'reversed-T.NPZ']:\n"
                                 "    assert zipfile.ZipFile(f).testzip() is None\n"
                                 "    a = scipy.sparse.load_npz(f)\n"
                                 "    assert a.format == 'csc' and a.has_sorted_indices and a.dtype == np.int32, f\n"
                                 "    assert a.shape == (rows, cols) and (a.toarray() == want).all(), f\n"
                                 "    assert list(np.load(f)['views']) == names, f\n"
                                 "for f in ['t.mat', 'reversed-t.mat', 'shuffled-t.mat']:\n"
                                 "    m = scipy.io.loadmat(f)\n"
                                 "    v = m['visibility']\n"
                                 "    assert scipy.sparse.issparse(v) and v.dtype == np.float64 and v.shape == (rows, cols), f\n"
                                 "    assert (v.toarray() == want).all(), f\n"
                                 "    got = [str(x[0]) for x in m['views'][0]]\n"
                                 "    assert got[:3] == names[:3] and got[3] == '\\ufffdraw' and got[4:] == names[4:], got\n"
                                 "print('ok')\n");
  EXPECT_EQ(out, "ok\n");
  if (haveOctave()) {
    // Octave's sparse matrix and cell of char, against SciPy's reading of
    // the .npz (Octave holds char as UTF-8 bytes and cuts a name to its
    // count of characters, so only ASCII names are compared).
    python(dir,
           "import numpy as np, scipy.sparse\n"
           "a = scipy.sparse.load_npz('t.npz').tocoo()\n"
           "np.savetxt('want.txt', np.c_[a.row + 1, a.col + 1, a.data], fmt='%d')\n");
    // find() lists entries column by column with indices from 1. Hence the 1 added to rows and
    // columns in want.txt, and the sort by column first and row second before the two are
    // compared.
    EXPECT_EQ(octave(dir,
                     "s = load('t.mat'); w = load('want.txt');\n"
                     "[r, c, v] = find(s.visibility);\n"
                     "printf('%d %d %d %d %s %s\\n', issparse(s.visibility), isequal([r c v], sortrows(w, [2 1])), "
                     "rows(s.visibility), iscellstr(s.views), s.views{1}, s.views{6});\n"),
              "1 1 500 1 a left_0001\n");
  }
}

// The bytes of `path` with the time and date of each zip entry zeroed (a
// table written a second later differs only there).
std::string timeless(const std::string& path) {
  std::string bytes = readFile(path);
  // Searches every offset for the two signatures instead of walking the zip structure. The 16
  // bytes required are the end of the farther field, 12 + 4, so neither replacement can run past
  // the string.
  for (size_t at = 0; at + 16 <= bytes.size(); ++at) {
    // A local file header has its time and date, 2 bytes each, at offset 10.
    if (bytes.compare(at, 4, "PK\x03\x04") == 0) bytes.replace(at + 10, 4, 4, '\0');
    // A central directory entry has one more 2-byte field ahead of them, so they start at offset
    // 12.
    if (bytes.compare(at, 4, "PK\x01\x02") == 0) bytes.replace(at + 12, 4, 4, '\0');
  }
  return bytes;
}

// The table written from blocks of packCounts(), the columns in the order
// `order`, handed over one block a call or cut at odd byte counts.
bool writePackedTable(const std::string& path, uint64_t rows, const std::vector<std::string>& names,
                      const std::vector<std::vector<CIdCount>>& columns, const std::vector<size_t>& order,
                      bool cutOdd, std::string* error) {
  // Blocks are packed for one format, so it is worked out from the path first, before begin() is
  // given the same path.
  CTableFormat format;
  if (!tableFormatOf(path, &format)) return false;
  CVisibilityTable table;
  if (!table.begin(path, rows, names, error)) return false;
  for (size_t j : order) {
    std::vector<std::string> blocks;
    // Blocks of 5000 records: the 9000 records of a wide column become one block of 5000 and one
    // of 4000. An empty column yields no block and is just ended.
    for (size_t at = 0; at < columns[j].size(); at += 5000) {
      blocks.emplace_back();
      uint64_t badRow = 0;
      // On refusal packCounts() reports the row through `badRow` and no message, so the text for
      // `error` is made here.
      if (!packCounts(format, rows, columns[j].data() + at, std::min<size_t>(5000, columns[j].size() - at),
                      &blocks.back(), &badRow)) {
        *error = "cannot pack row " + std::to_string(badRow);
        return false;
      }
    }
    std::string all;
    for (const std::string& b : blocks) all += b;
    // Joining the blocks first lets a piece run across the boundary between two of them. Without
    // the join every block would start at the beginning of a piece, and that case would go
    // untested.
    if (cutOdd) blocks = {all};
    for (const std::string& b : blocks) {
      for (size_t at = 0; at < b.size();) {
        // Pieces of 1 to 4099 bytes when cutting, else the whole block in one call, which ends the
        // inner loop after one turn.
        const size_t piece = cutOdd ? std::min<size_t>(b.size() - at, 1 + (at * 7 + j) % 4099) : b.size();
        if (!table.addPacked(j, b.data() + at, piece, error)) return false;
        at += piece;
      }
    }
    if (!table.endColumn(j, error)) return false;
  }
  return table.finish(error);
}

TEST(VisibilityTable, PackedBlocksGiveTheFileThatRecordsGive) {
  TempDir dir;
  std::mt19937 rng(5);
  const uint64_t rows = 30000;
  const std::vector<std::string> names = {"a", "b", "empty", "d", "e"};
  // Columns of more than one block, and rows past 2^31 - 1, so that the
  // .npz holds '<i8' rows.
  const std::vector<std::vector<CIdCount>> columns = madeUpColumns(rows, names.size(), rng);
  // 3 * 2^30 = 3221225472 rows: more than a signed 32-bit index can hold, while every row number
  // still fits the uint32_t of a record.
  const uint64_t wideRows = uint64_t(3) << 30;
  std::vector<std::vector<CIdCount>> wideColumns(names.size());
  for (size_t j = 0; j < names.size(); ++j) {
    // Rows step by 357913, so the last is 8999 * 357913 + 4 = 3220859091: below the 3221225472
    // rows and without wrapping in 32 bits. From k = 6001 on they pass 2^31 - 1. Column 2 stays
    // empty here too.
    for (uint32_t k = 0; j != 2 && k < 9000; ++k) wideColumns[j].push_back(CIdCount{k * 357913u + uint32_t(j), 1 + k % 77});
  }
  struct Case {
    const char* name;
    bool wide;
    std::vector<size_t> order;
    bool cutOdd;
  };
  // Between them the cases cover both formats, narrow and wide rows, columns in and out of order,
  // and blocks handed over whole or cut. The wide ones are .npz, since a MAT-file cannot have that
  // many rows.
  const Case cases[] = {
      {"in-order.npz", false, {0, 1, 2, 3, 4}, false}, {"reversed.npz", false, {4, 3, 2, 1, 0}, true},
      {"shuffled.mat", false, {3, 0, 4, 2, 1}, false}, {"reversed.mat", false, {4, 3, 2, 1, 0}, true},
      {"wide.npz", true, {2, 4, 0, 1, 3}, true},       {"wide-in-order.npz", true, {0, 1, 2, 3, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t n = c.wide ? wideRows : rows;
    const std::vector<std::vector<CIdCount>>& cols = c.wide ? wideColumns : columns;
    std::string error;
    // The reference is written from plain records with the columns in order, so one comparison
    // checks the packing, the order and the cutting at once.
    ASSERT_TRUE(writeTable(dir.file(std::string("records-") + c.name), n, names, cols, {0, 1, 2, 3, 4}, &error)) << error;
    ASSERT_TRUE(writePackedTable(dir.file(c.name), n, names, cols, c.order, c.cutOdd, &error)) << error;
    const std::string want = timeless(dir.file(std::string("records-") + c.name));
    // Makes sure there is something to compare: two empty or truncated files would also be equal.
    // The bound is 72000 bytes.
    EXPECT_GT(want.size(), 9000u * 8);
    // Compared inside EXPECT_TRUE, so a mismatch reports the case's name and does not print the
    // bytes of both files.
    EXPECT_TRUE(timeless(dir.file(c.name)) == want);
  }
  // A plain return, not a skip: the byte comparisons above need no SciPy and have already counted.
  if (!haveScipy()) return;
  // The '<i8' rows as SciPy reads them, against the records.
  std::string text = "entries = [";
  // Listed by column and then by row, the order into which the script sorts what it reads, so the
  // two lists can be compared directly.
  for (size_t j = 0; j < wideColumns.size(); ++j) {
    for (const CIdCount& c : wideColumns[j]) text += "(" + std::to_string(c.row) + "," + std::to_string(j) + "," + std::to_string(c.count) + "),";
  }
  dir.write("want.py", text + "]\n");
  EXPECT_EQ(python(dir,
                   "import numpy as np, scipy.sparse, zipfile\n"
                   "from want import entries\n"
                   "assert zipfile.ZipFile('wide.npz').testzip() is None\n"
                   "a = scipy.sparse.load_npz('wide.npz')\n"
                   "assert a.indices.dtype == np.int64 and a.shape == (3 << 30, 5) and a.has_sorted_indices\n"
                   "c = a.tocoo()\n"
                   "got = sorted(zip(c.row.tolist(), c.col.tolist(), c.data.tolist()), key=lambda e: (e[1], e[0]))\n"
                   "assert got == entries, (got[:3], entries[:3])\n"
                   "print('ok')\n"),
            "ok\n");
}

TEST(VisibilityTable, BadBlocksFailAndLeaveNoFile) {
  TempDir dir;
  // Packs records that are valid in a table of 10 rows; a refusal here would be a failure of the
  // test's own setup.
  auto packed = [](CTableFormat format, const std::vector<CIdCount>& records) {
    std::string blocks;
    uint64_t badRow = 0;
    EXPECT_TRUE(packCounts(format, 10, records.data(), records.size(), &blocks, &badRow));
    return blocks;
  };
  // packCounts() refuses what add() refuses, naming the row.
  const std::vector<CIdCount> bad[] = {{{5, 1}, {3, 1}}, {{4, 1}, {4, 2}}, {{10, 1}}, {{2, 0}}, {{2, 0x80000000u}}};
  const uint64_t badRows[] = {3, 4, 10, 2, 2};
  for (size_t k = 0; k < 5; ++k) {
    std::string blocks;
    uint64_t badRow = 0;
    EXPECT_FALSE(packCounts(CTableFormat::kNpz, 10, bad[k].data(), bad[k].size(), &blocks, &badRow)) << k;
    EXPECT_EQ(badRow, badRows[k]) << k;
  }
  for (const char* name : {"t.npz", "t.mat"}) {
    SCOPED_TRACE(name);
    CTableFormat format;
    ASSERT_TRUE(tableFormatOf(name, &format));
    // Each of the two is valid by itself, but `again` starts at row 6, where `first` ends. The
    // table must therefore check the order across blocks as well, which packCounts() cannot see.
    const std::string first = packed(format, {{4, 1}, {6, 2}}), again = packed(format, {{6, 3}});
    struct Case {
      const char* what;
      std::vector<std::string> pieces;  // of column 0, then it ends
      const char* says;
    };
    const Case cases[] = {
        {"blocks out of order", {first, again}, "out of order or range"},
        {"a cut block", {first.substr(0, first.size() - 1)}, "handed back a cut record"},
        {"a head alone", {first.substr(0, 20)}, "handed back a cut record"},
        {"an empty block", {std::string(first.size(), '\0')}, "out of order or range"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      CVisibilityTable table;
      std::string error;
      ASSERT_TRUE(table.begin(dir.file(name), 10, {"a"}, &error)) << error;
      bool ok = true;
      // After the first failure `ok` stops every further call, so `error` still holds the first
      // message when it is searched below.
      for (const std::string& piece : c.pieces) ok = ok && table.addPacked(0, piece.data(), piece.size(), &error);
      // A cut block may come to light when the bytes are added, when the column ends or at
      // finish(); the test accepts any of these, as long as one of them fails.
      ok = ok && table.endColumn(0, &error) && table.finish(&error);
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // Records and blocks cut within one column do not mix.
    CVisibilityTable table;
    std::string error;
    ASSERT_TRUE(table.begin(dir.file(name), 10, {"a"}, &error)) << error;
    // Four bytes are taken without complaint but leave a record unfinished. The column is then in
    // the middle of a record, and the packed block that follows must be refused.
    EXPECT_TRUE(table.add(0, "1234", 4, &error)) << error;
    EXPECT_FALSE(table.addPacked(0, first.data(), first.size(), &error));
  }
  // The tables above belong to the loops and are destroyed by now, so this also covers a table
  // given up halfway without finish().
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(VisibilityTable, RecordsOutOfOrderFailAndLeaveNoFile) {
  TempDir dir;
  const std::vector<CIdCount> bad[] = {
      {{5, 1}, {3, 1}},  // rows decrease
      {{4, 1}, {4, 2}},  // a row twice
      {{10, 1}},         // past the last row
      {{2, 0}},          // a count of 0
  };
  for (const std::vector<CIdCount>& records : bad) {
    for (const char* name : {"t.npz", "t.mat"}) {
      CVisibilityTable table;
      std::string error;
      ASSERT_TRUE(table.begin(dir.file(name), 10, {"a", "b"}, &error)) << error;
      // Column 1 is filled before column 0 is ended, so the bad records belong to a column that
      // cannot yet be placed after a finished one. The chain stops at the first call that fails.
      const bool added = table.add(1, reinterpret_cast<const char*>(records.data()), records.size() * sizeof(CIdCount), &error) &&
                         table.endColumn(1, &error) && table.endColumn(0, &error);
      EXPECT_FALSE(added && table.finish(&error)) << name;
      EXPECT_NE(error.find("out of order or range"), std::string::npos) << error;
      // An error stays: another finish() must not turn a refused table into a file.
      EXPECT_FALSE(table.finish(&error));
    }
  }
  // A column ended twice, a column not in the table, a table not complete.
  for (const char* name : {"t.npz", "t.mat"}) {
    CVisibilityTable table;
    std::string error;
    ASSERT_TRUE(table.begin(dir.file(name), 10, {"a", "b"}, &error));
    EXPECT_TRUE(table.endColumn(0, &error));
    EXPECT_FALSE(table.endColumn(0, &error));
    // The same object begins again after a failure. The new table must start clean, or the
    // endColumn(0) that follows the next begin() would fail as a second end.
    ASSERT_TRUE(table.begin(dir.file(name), 10, {"a", "b"}, &error));
    EXPECT_FALSE(table.add(2, "12345678", 8, &error));
    ASSERT_TRUE(table.begin(dir.file(name), 10, {"a", "b"}, &error));
    EXPECT_TRUE(table.endColumn(0, &error));
    // Column 0 was ended and column 1 was not, so one view is missing, and the message gives that
    // number.
    EXPECT_FALSE(table.finish(&error));
    EXPECT_EQ(error, dir.file(name) + ": 1 views are not complete");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  // A MAT-file holds at most 2^31 - 1 rows.
  CVisibilityTable table;
  std::string error;
  // 2^31 is one row more than the limit of 2147483647. The refusal comes from begin(), before any
  // column is handed over.
  EXPECT_FALSE(table.begin(dir.file("big.mat"), uint64_t(1) << 31, {"a"}, &error));
  EXPECT_EQ(error, dir.file("big.mat") + ": 2147483648 rows and 1 views: a MAT-file holds at most 2147483647 of each; write a .npz");
  // Unlike the check above, this one runs while `table` still exists, so the refused begin() must
  // not have left a file for the destructor to remove.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// ---- facetrix-render --visibility

Outcome renderTool(const TempDir& dir, const std::vector<std::string>& args) {
  return runProgram(FACETRIX_RENDER_EXE, dir, args);
}

// Writes the size on the first line and then the matrix, one row a line.
std::string cameraText(const CFacetrix& f) {
  std::string text = std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
  char number[64];
  for (const auto& row : f.P) {
    for (double e : row) {
      // 17 significant digits are enough to read any double back unchanged, so the tool works with
      // exactly the matrix held in the record.
      std::snprintf(number, sizeof number, "%.17g ", e);
      text += number;
    }
    text += "\n";
  }
  return text;
}

// A torus with edges, its PLY file, and cameras of `count` random views
// (and one that looks away from it, whose column is empty).
class Scene {
 public:
  // The checks are EXPECT because gtest's ASSERT cannot be used in a constructor. The generator
  // has a fixed seed, so each run of a test sees the same views.
  Scene(const TempDir& dir, int count) : mesh(makeTorus(40, 30, false, 5)) {
    ply = dir.file("torus.ply");
    EXPECT_TRUE(mesh.writePLY(ply.c_str()));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> shift(-0.4, 0.4);
    for (int v = 0; v < count; ++v) {
      CFacetrix f = torusRecord(mesh, 40 + int(rng() % 80), 30 + int(rng() % 60));
      for (int c = 0; c < 4; ++c) {
        // Adding s * width times the third row to the first moves x / w by s * width pixels. Here
        // each of the four entries draws its own s from -0.4 to 0.4, so the picture is distorted
        // as well as moved, by an amount in proportion to its size.
        f.P[0][c] += shift(rng) * f.P[2][c] * f.width;
        f.P[1][c] += shift(rng) * f.P[2][c] * f.height;
      }
      if (v == 1) {
        // Changing the sign of the third row changes the sign of the depth, so all that lay ahead
        // of the camera lies behind it. The column of view 1 must then be empty, which the tests
        // count on.
        for (int c = 0; c < 4; ++c) f.P[2][c] = -f.P[2][c];  // looks away
      }
      // The name matters: the view is called after the file without its ending, so cam3.txt
      // becomes the column cam3 and the map cam3.npy.
      cameras.push_back(dir.write("cam" + std::to_string(v) + ".txt", cameraText(f)));
    }
  }
  // Kept for its counts of faces, edges and vertices, whose sum is the number of rows in the
  // table.
  CMesh mesh;
  std::string ply;
  std::vector<std::string> cameras;
};

// Works on its own copy of `args`, so a shared list such as `common` can be extended again and
// again.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(RenderVisibility, TheTableCountsTheMapsOfTheSameRun) {
  if (!haveScipy()) GTEST_SKIP() << "Debian's python3-scipy is not installed";
  TempDir dir;
  const Scene scene(dir, 9);
  const size_t F = scene.mesh.faces.size(), E = scene.mesh.edges.size(), V = scene.mesh.vertices.size();
  std::filesystem::create_directory(dir.file("npy"));
  std::filesystem::create_directory(dir.file("mat"));
  // Points of 2 pixels so that vertices show too; 3 workers, so that views
  // finish out of order.
  const std::vector<std::string> common = {"--threads", "3", "--point-size", "2"};
  const Outcome npy = renderTool(dir, with(common, with({"--format", "npy", "--out-dir", dir.file("npy"), "--visibility",
                                                         dir.file("t.npz"), scene.ply},
                                                        scene.cameras)));
  ASSERT_EQ(npy.status, 0) << npy.err;
  EXPECT_EQ(npy.err, "");
  const Outcome mat = renderTool(dir, with(common, with({"--format", "mat", "--out-dir", dir.file("mat"), "--visibility",
                                                         dir.file("t.mat"), scene.ply},
                                                        scene.cameras)));
  ASSERT_EQ(mat.status, 0) << mat.err;
  const Outcome none =
      renderTool(dir, with(common, with({"--format", "none", "--visibility", dir.file("none.npz"), scene.ply}, scene.cameras)));
  ASSERT_EQ(none.status, 0) << none.err;
  // Only the sizes are compared, since the times inside two zip files may differ; the script below
  // compares the contents.
  EXPECT_EQ(readFile(dir.file("none.npz")).size(), readFile(dir.file("t.npz")).size());
  const std::string sizes = "F, E, V = " + std::to_string(F) + ", " + std::to_string(E) + ", " + std::to_string(V) + "\n";
  // Builds the expected table from the maps: ID k goes to row k - 1, with faces first, then edges,
  // then vertices. In the printed line [1, 1, 1] says that each kind was seen, 0 is the sum of
  // view 1, and 8 is the number of the 9 columns that are not empty.
  EXPECT_EQ(python(dir, sizes +
                            "import numpy as np, scipy.sparse, scipy.io\n"
                            "names = ['cam%d' % v for v in range(9)]\n"
                            "want = np.zeros((F + E + V, 9), np.int64)\n"
                            "for j, n in enumerate(names):\n"
                            "    ids, counts = np.unique(np.load('npy/%s.npy' % n), return_counts=True)\n"
                            "    want[ids[ids > 0] - 1, j] = counts[ids > 0]\n"
                            "kinds = [int((want[a:b] > 0).any()) for a, b in [(0, F), (F, F + E), (F + E, F + E + V)]]\n"
                            "for f in ['t.npz', 'none.npz']:\n"
                            "    a = scipy.sparse.load_npz(f)\n"
                            "    assert a.shape == want.shape and (a.toarray() == want).all(), f\n"
                            "    assert list(np.load(f)['views']) == names\n"
                            "m = scipy.io.loadmat('t.mat')\n"
                            "assert (m['visibility'].toarray() == want).all()\n"
                            "assert [str(x[0]) for x in m['views'][0]] == names\n"
                            "print(kinds, int(want[:, 1].sum()), int((want.sum(axis=0) > 0).sum()))\n"),
            "[1, 1, 1] 0 8\n");  // faces, edges and vertices seen; view 1 sees nothing
  if (haveOctave()) {
    // Each column against the MAT-file map of its view.
    EXPECT_EQ(octave(dir, "s = load('t.mat'); ok = true;\n"
                          "for j = 1:numel(s.views)\n"
                          "  m = load(['mat/' s.views{j} '.mat']); ids = double(m.result(:)); ids = ids(ids > 0);\n"
                          "  want = accumarray(ids, 1, [rows(s.visibility) 1]);\n"
                          "  ok = ok && isequal(full(s.visibility(:, j)), want);\n"
                          "end\n"
                          "printf('%d %d\\n', ok, columns(s.visibility));\n"),
              "1 9\n");
  }
}

TEST(RenderVisibility, ShardsCombineIntoTheWhole) {
  if (!haveScipy()) GTEST_SKIP() << "Debian's python3-scipy is not installed";
  TempDir dir;
  const Scene scene(dir, 7);
  for (const std::string ext : {"npz", "mat"}) {
    ASSERT_EQ(renderTool(dir, with({"--format", "none", "--visibility", dir.file("whole." + ext), scene.ply}, scene.cameras)).status,
              0);
    // Seven views over three shards cannot be split evenly, so the shards have different numbers
    // of columns.
    for (int k = 0; k < 3; ++k) {
      const Outcome r = renderTool(dir, with({"--format", "none", "--shard", std::to_string(k) + "/3", "--visibility",
                                              dir.file("shard" + std::to_string(k) + "." + ext), scene.ply},
                                             scene.cameras));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // A shard with no views: a table of no columns.
    ASSERT_EQ(renderTool(dir, with({"--format", "none", "--shard", "7/8", "--visibility", dir.file("nothing." + ext), scene.ply},
                                   scene.cameras))
                  .status,
              0);
  }
  // As docs/pipelines.md ("Tables of shards") combines them.
  EXPECT_EQ(python(dir,
                   "import numpy as np, scipy.sparse, scipy.io\n"
                   "parts = [np.load('shard%d.npz' % k) for k in range(3)]\n"
                   "table = scipy.sparse.hstack([scipy.sparse.load_npz('shard%d.npz' % k) for k in range(3)]).tocsc()\n"
                   "views = np.concatenate([p['views'] for p in parts])\n"
                   "order = np.argsort([int(v[3:]) for v in views])\n"
                   "table, views = table[:, order], views[order]\n"
                   "whole = scipy.sparse.load_npz('whole.npz')\n"
                   "assert (table != whole).nnz == 0 and list(views) == list(np.load('whole.npz')['views'])\n"
                   "mats = [scipy.io.loadmat('shard%d.mat' % k)['visibility'] for k in range(3)]\n"
                   "assert (scipy.sparse.hstack(mats).tocsc()[:, order] != whole).nnz == 0\n"
                   "none = scipy.sparse.load_npz('nothing.npz')\n"
                   "print(whole.shape[1], whole.nnz > 0, none.shape == (whole.shape[0], 0), np.load('nothing.npz')['views'].shape,\n"
                   "      scipy.io.loadmat('nothing.mat')['visibility'].shape == none.shape)\n"),
            "7 True True (0,) True\n");
  if (haveOctave()) {
    // The same join in Octave; n(4:end) drops the three letters of "cam", as indices start at 1.
    EXPECT_EQ(octave(dir, "w = load('whole.mat'); t = []; v = {};\n"
                          "for k = 0:2, s = load(sprintf('shard%d.mat', k)); t = [t s.visibility]; v = [v s.views]; end\n"
                          "[~, order] = sort(cellfun(@(n) str2double(n(4:end)), v));\n"
                          "printf('%d %d\\n', isequal(t(:, order), w.visibility), isequal(v(order), w.views));\n"),
              "1 1\n");
  }
}

TEST(RenderVisibility, AFailedViewLeavesNoTable) {
  TempDir dir;
  const Scene scene(dir, 4);
  // Stands for a table from an earlier run. It must survive with its contents, so the tool may not
  // open the target for writing before it knows that every view succeeded.
  dir.write("t.npz", "old");
  const std::string missing = dir.file("missing.txt");
  std::vector<std::string> cameras = scene.cameras;
  // The missing camera becomes the third of five, with good views on both sides of it, so the run
  // has to go on after the failure.
  cameras.insert(cameras.begin() + 2, missing);
  const Outcome r =
      renderTool(dir, with({"--threads", "2", "--format", "npy", "--out-dir", dir.path, "--visibility", dir.file("t.npz"), scene.ply},
                           cameras));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "facetrix-render failed!: " + missing + ": cannot open: No such file or directory\n"
                   "facetrix-render failed!: " + dir.file("t.npz") + ": not written, as 1 of 5 views failed\n");
  EXPECT_EQ(readFile(dir.file("t.npz")), "old");
  // One failed view costs the table but not the maps: the other four must all be there.
  for (int v = 0; v < 4; ++v) EXPECT_TRUE(std::filesystem::exists(dir.file("cam" + std::to_string(v) + ".npy"))) << v;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();  // no new file is left
  }
}

TEST(RenderVisibility, BadUseIsOneLine) {
  TempDir dir;
  const Scene scene(dir, 2);
  std::filesystem::create_directory(dir.file("other"));
  const std::string twin = dir.write("other/cam0.txt", readFile(scene.cameras[0]));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {{"--format", "none", scene.ply, scene.cameras[0]}, 2,
       "facetrix-render: --format none writes nothing without --visibility FILE or --preview (see facetrix-render --help)\n"},
      {{"--visibility", dir.file("t.csv"), scene.ply, scene.cameras[0]}, 2,
       "facetrix-render: --visibility FILE must end in .npz or .mat: " + dir.file("t.csv") + " (see facetrix-render --help)\n"},
      {{"--visibility", dir.file("npz"), scene.ply, scene.cameras[0]}, 2,
       "facetrix-render: --visibility FILE must end in .npz or .mat: " + dir.file("npz") + " (see facetrix-render --help)\n"},
      {{"--format", "none", "--depth", "--visibility", dir.file("t.npz"), scene.ply, scene.cameras[0]}, 2,
       "facetrix-render: --depth applies to --format mat and npy only (see facetrix-render --help)\n"},
      {{"--format", "none", "--visibility", dir.file("t.npz"), scene.ply, scene.cameras[0], twin}, 2,
       "facetrix-render: " + scene.cameras[0] + " and " + twin + " would both be named cam0 in the table (see facetrix-render --help)\n"},
      {{"--out-dir", dir.path, "--visibility", dir.file("cam1.mat"), scene.ply, scene.cameras[0], scene.cameras[1]}, 2,
       "facetrix-render: --visibility and " + scene.cameras[1] + " would both write " + dir.file("cam1.mat") +
           " (see facetrix-render --help)\n"},
      {{"--out-dir", dir.path, "--visibility", dir.file("none/t.npz"), scene.ply, scene.cameras[0]}, 1,
       "facetrix-render failed!: " + dir.file("none/t.npz") + ": cannot create a file beside it: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome r = renderTool(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.line);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cam0.mat")));  // nothing rendered
    EXPECT_FALSE(std::filesystem::exists(dir.file("t.npz")));
  }
  const Outcome help = renderTool(dir, {"--help"});
  EXPECT_NE(help.out.find("--visibility"), std::string::npos);
  EXPECT_NE(help.out.find("none"), std::string::npos);
}

}  // namespace

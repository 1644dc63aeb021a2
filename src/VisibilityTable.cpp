#include "VisibilityTable.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "Replace.h"

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMaxInt32 = 0x7FFFFFFFu;
// Bytes gathered before they go to the file.
constexpr size_t kFlushAt = size_t(1) << 20;

void put16(std::string& s, uint16_t v) {
  for (int b = 0; b < 2; ++b) s += char(v >> (8 * b));
}
void put32(std::string& s, uint32_t v) {
  for (int b = 0; b < 4; ++b) s += char(v >> (8 * b));
}
void put64(std::string& s, uint64_t v) {
  for (int b = 0; b < 8; ++b) s += char(v >> (8 * b));
}
void putLittle(char* at, uint64_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) at[b] = char(v >> (8 * b));
}

// A descriptor written through a buffer, keeping its position; the first
// failure's errno sticks.
class Output {
 public:
  int fd = -1;
  uint64_t offset = 0;  // bytes put so far, buffered ones included
  std::string buffer;
  int error = 0;

  bool put(const char* data, size_t size) {
    buffer.append(data, size);
    offset += size;
    return buffer.size() < kFlushAt ? error == 0 : flush();
  }
  bool put(const std::string& bytes) { return put(bytes.data(), bytes.size()); }

  // Writes the buffer where it belongs, whatever the descriptor's position.
  bool flush() {
    writeAt(offset - buffer.size(), buffer.data(), buffer.size());
    buffer.clear();
    return error == 0;
  }

  // Puts bytes past the buffer, written at once without it.
  bool putUnbuffered(const char* data, size_t size) {
    if (!flush()) return false;
    writeAt(offset, data, size);
    offset += size;
    return error == 0;
  }

  // Overwrites bytes already put at `at`.
  bool patch(uint64_t at, const std::string& bytes) {
    if (!flush()) return false;
    writeAt(at, bytes.data(), bytes.size());
    return error == 0;
  }

  void writeAt(uint64_t at, const char* data, size_t size) {
    for (size_t done = 0; error == 0 && done < size;) {
      const ssize_t wrote = ::pwrite(fd, data + done, size - done, off_t(at + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) error = wrote < 0 ? errno : ENOSPC;
      if (wrote > 0) done += size_t(wrote);
    }
  }
};

// Reads `size` bytes at `at` of `fd`; false on an error or a short file.
bool readAt(int fd, uint64_t at, char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd, data + done, size - done, off_t(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// The code points of `text` read as UTF-8. A byte that starts no valid
// sequence becomes U+DC80 + its low 7 bits with `escape` (Python's
// surrogateescape, as os.fsdecode reads file names), else U+FFFD.
std::vector<uint32_t> codePoints(const std::string& text, bool escape) {
  std::vector<uint32_t> out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    uint32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (s[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    valid = valid && !(length == 3 && cp < 0x800) && !(length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
            !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out.push_back(escape && c >= 0x80 ? 0xDC00u + c : 0xFFFDu);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

// NumPy's format 1.0 header for `descr` and `shape` (Python's tuple text),
// padded with spaces to `total` bytes, or to a multiple of 64 when 0.
std::string npyHeader(const std::string& descr, const std::string& shape, size_t total = 0) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  const size_t unpadded = 10 + dict.size() + 1;
  dict.append(total > unpadded ? total - unpadded : (64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  std::string head = "\x93NUMPY";
  head += char(1);
  head += char(0);
  put16(head, uint16_t(dict.size()));
  return head + dict;
}

// Room kept at the start of the streamed member for its header, whose
// shape is known only at the end.
constexpr size_t kReservedNpyHeader = 128;

// The time of day and date as a zip entry records them (local time).
void dosTime(uint16_t* time, uint16_t* date) {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (::localtime_r(&now, &local) == nullptr || local.tm_year < 80) {
    *time = 0;
    *date = 0x21;  // 1980-01-01
    return;
  }
  *time = uint16_t(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  *date = uint16_t((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
}

// One stored member of the zip.
class Member {
 public:
  std::string name;
  uint64_t offset = 0;  // of its local header
  uint64_t size = 0;
  uint32_t crc = 0;
};

// A local header; it always holds a zip64 record of the sizes, so that it
// has one size whatever the member's.
std::string localHeader(const Member& m, uint16_t time, uint16_t date) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, 45);  // version 4.5: zip64
  put16(h, 0);
  put16(h, 0);  // stored
  put16(h, time);
  put16(h, date);
  put32(h, m.crc);
  put32(h, uint32_t(kMax32));
  put32(h, uint32_t(kMax32));
  put16(h, uint16_t(m.name.size()));
  put16(h, 20);
  h += m.name;
  put16(h, 0x0001);
  put16(h, 16);
  put64(h, m.size);
  put64(h, m.size);
  return h;
}

std::string centralEntry(const Member& m, uint16_t time, uint16_t date) {
  const bool bigSize = m.size >= kMax32, bigOffset = m.offset >= kMax32;
  std::string extra;
  if (bigSize || bigOffset) {
    std::string fields;
    if (bigSize) {
      put64(fields, m.size);
      put64(fields, m.size);
    }
    if (bigOffset) put64(fields, m.offset);
    put16(extra, 0x0001);
    put16(extra, uint16_t(fields.size()));
    extra += fields;
  }
  std::string e;
  put32(e, 0x02014b50);
  put16(e, 3 << 8 | 45);  // made on Unix
  put16(e, 45);
  put16(e, 0);
  put16(e, 0);
  put16(e, time);
  put16(e, date);
  put32(e, m.crc);
  put32(e, uint32_t(bigSize ? kMax32 : m.size));
  put32(e, uint32_t(bigSize ? kMax32 : m.size));
  put16(e, uint16_t(m.name.size()));
  put16(e, uint16_t(extra.size()));
  put16(e, 0);
  put16(e, 0);
  put16(e, 0);
  put32(e, uint32_t(0100644) << 16);
  put32(e, uint32_t(bigOffset ? kMax32 : m.offset));
  return e + m.name + extra;
}

// MAT-file level 5 data types and classes.
enum : uint32_t { miINT8 = 1, miINT32 = 5, miUINT32 = 6, miDOUBLE = 9, miMATRIX = 14, miUTF8 = 16 };
enum : uint32_t { mxCELL = 1, mxCHAR = 4, mxSPARSE = 5 };

std::string matTag(uint32_t type, uint64_t size) {
  std::string t;
  put32(t, type);
  put32(t, uint32_t(size));
  return t;
}

void padTo8(std::string& s) { s.append((8 - s.size() % 8) % 8, '\0'); }

// The parts of a matrix element before its data: flags, dimensions, name.
std::string matHead(uint32_t matClass, uint32_t nzmax, uint32_t rows, uint32_t columns, const std::string& name) {
  std::string h = matTag(miUINT32, 8);
  put32(h, matClass);
  put32(h, nzmax);
  h += matTag(miINT32, 8);
  put32(h, rows);
  put32(h, columns);
  h += matTag(miINT8, name.size());
  h += name;
  padTo8(h);
  return h;
}

// The cell array `name` of char rows, one per entry of `texts`, each held
// as UTF-8 (as MATLAB, Octave and SciPy read it) and as long as its count
// of characters; bytes that are not UTF-8 become U+FFFD.
std::string matCellOfChars(const std::string& name, const std::vector<std::string>& texts) {
  std::string body = matHead(mxCELL, 0, 1, uint32_t(texts.size()), name);
  for (const std::string& text : texts) {
    std::string utf8;
    const std::vector<uint32_t> points = codePoints(text, false);
    for (uint32_t cp : points) {
      if (cp < 0x80) {
        utf8 += char(cp);
      } else if (cp < 0x800) {
        utf8 += char(0xC0 | cp >> 6);
        utf8 += char(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        utf8 += char(0xE0 | cp >> 12);
        utf8 += char(0x80 | (cp >> 6 & 0x3F));
        utf8 += char(0x80 | (cp & 0x3F));
      } else {
        utf8 += char(0xF0 | cp >> 18);
        utf8 += char(0x80 | (cp >> 12 & 0x3F));
        utf8 += char(0x80 | (cp >> 6 & 0x3F));
        utf8 += char(0x80 | (cp & 0x3F));
      }
    }
    std::string element = matHead(mxCHAR, 0, points.empty() ? 0 : 1, uint32_t(points.size()), "");
    element += matTag(miUTF8, utf8.size());
    element += utf8;
    padTo8(element);
    body += matTag(miMATRIX, element.size()) + element;
  }
  return matTag(miMATRIX, body.size()) + body;
}

// Where the sparse variable's parts lie after its tag, which is at
// `matrixAt`: flags (nzmax at +20), dimensions, name, the rows' tag at +64.
constexpr uint64_t kNzmaxAt = 20, kRowsTagAt = 64, kRowsAt = 72;
const char kMatrixName[] = "visibility";

// The head of a block of packCounts(), in the byte order of the machine
// (it never leaves it): how many records, the first and last row, and the
// CRC-32 of the rows' bytes and of the counts' bytes (0 for .mat). The
// rows' bytes, then the counts' bytes follow it.
class BlockHead {
 public:
  uint64_t size;
  uint64_t first;
  uint64_t last;
  uint32_t crcRows;
  uint32_t crcCounts;
};
static_assert(sizeof(BlockHead) == 32, "a block head is 32 bytes");

// Bytes of a row index and of a count in a table of `rows` rows.
int rowBytesOf(CTableFormat format, uint64_t rows) { return format == CTableFormat::kNpz && rows > kMaxInt32 ? 8 : 4; }
int countBytesOf(CTableFormat format) { return format == CTableFormat::kMat ? 8 : 4; }

uint32_t crcOf(const char* data, size_t size) {
  return uint32_t(::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data), size));
}

// One column's state while it comes in: what was cut between two calls,
// its last row, and, while it waits for its turn, its values, their CRC-32s
// and where they lie in the waiting files (in values from their start).
class Pending {
 public:
  std::string cutBlock;
  std::string cutRecord;
  uint64_t lastRow = 0;
  bool any = false;
  uint64_t values = 0;
  uint32_t crcRows = 0, crcCounts = 0;
  std::vector<std::pair<uint64_t, uint64_t>> extents;
};

}  // namespace

bool packCounts(CTableFormat format, uint64_t rows, const CIdCount* records, size_t size, std::string* blocks,
                uint64_t* badRow) {
  const int rowBytes = rowBytesOf(format, rows), countBytes = countBytesOf(format);
  for (size_t start = 0; start < size; start += kPackedRecords) {
    const size_t n = std::min(kPackedRecords, size - start);
    const CIdCount* in = records + start;
    for (size_t i = 0; i < n; ++i) {
      const bool ordered = start + i == 0 || in[i].row > records[start + i - 1].row;
      if (in[i].row >= rows || !ordered || in[i].count == 0 || in[i].count > kMaxInt32) {
        *badRow = in[i].row;
        return false;
      }
    }
    const size_t at = blocks->size();
    blocks->resize(at + sizeof(BlockHead) + n * size_t(rowBytes + countBytes));
    char* rowsOut = &(*blocks)[at + sizeof(BlockHead)];
    char* countsOut = rowsOut + n * size_t(rowBytes);
    if (rowBytes == 4) {
      for (size_t i = 0; i < n; ++i) putLittle(rowsOut + 4 * i, in[i].row, 4);
    } else {
      for (size_t i = 0; i < n; ++i) putLittle(rowsOut + 8 * i, in[i].row, 8);
    }
    if (countBytes == 4) {
      for (size_t i = 0; i < n; ++i) putLittle(countsOut + 4 * i, in[i].count, 4);
    } else {
      for (size_t i = 0; i < n; ++i) {
        const double d = double(in[i].count);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        putLittle(countsOut + 8 * i, bits, 8);
      }
    }
    BlockHead head{n, in[0].row, in[n - 1].row, 0, 0};
    if (format == CTableFormat::kNpz) {
      head.crcRows = crcOf(rowsOut, n * size_t(rowBytes));
      head.crcCounts = crcOf(countsOut, n * size_t(countBytes));
    }
    std::memcpy(&(*blocks)[at], &head, sizeof head);
  }
  return true;
}

class CVisibilityTableState {
 public:
  CTableFormat format = CTableFormat::kNpz;
  uint64_t rows = 0;
  std::vector<std::string> names;
  CNewFile file;
  Output out;     // the file
  Output counts;  // the counts in order, in the file's form, in the scratch file
  bool failed = false;
  std::string why;
  int rowBytes = 4;          // bytes of a row index in the file
  int countBytes = 4;        // bytes of a count in the file
  uint64_t maxValues = 0;    // the most values the format holds
  uint64_t bodyAt = 0;       // where the row indices start
  uint64_t headAt = 0;       // npz: the local header of indices.npy; mat: the sparse variable's tag
  uint16_t time = 0, date = 0;
  uint32_t crcRows = 0, crcCounts = 0;  // npz: of the bodies so far
  // The column streamed now: `next`, and its state.
  size_t next = 0;
  Pending current;
  // Rows and counts of later columns, in the order they came, in two more
  // scratch files (emptied whenever no column is ahead), and each such
  // column's state.
  Output spillRows, spillCounts;
  std::map<size_t, Pending> ahead;
  std::vector<CIdCount> recordBuffer;  // add()'s, kept between calls
  std::string packBuffer;
  std::vector<char> chunk;  // copyBytes()'s
  std::vector<char> complete;  // later columns already complete
  std::vector<uint64_t> ends;  // values up to the end of each column done
  uint64_t values = 0;

  bool fail(const std::string& text, std::string* error) {
    if (!failed) {
      failed = true;
      why = text;
      abandonNewFile(&file);
      for (Output* o : {&counts, &spillRows, &spillCounts}) {
        if (o->fd >= 0) ::close(o->fd);
        o->fd = -1;
        o->buffer = std::string();
      }
      out.buffer = std::string();
      ahead.clear();
      current = Pending();
    }
    *error = why;
    return false;
  }

  bool ioFailed(std::string* error) {
    const int code = out.error         ? out.error
                     : counts.error    ? counts.error
                     : spillRows.error ? spillRows.error
                     : spillCounts.error ? spillCounts.error
                                         : EIO;
    return fail(file.path + ": cannot write: " + std::strerror(code), error);
  }

  bool badCount(size_t column, uint64_t row, std::string* error) {
    return fail(file.path + ": view " + std::to_string(column) + " handed back a count of row " + std::to_string(row) +
                    " out of order or range",
                error);
  }

  bool tooMany(std::string* error) {
    return fail(file.path + ": more than " + std::to_string(maxValues) + " counts, more than the format holds" +
                    (format == CTableFormat::kMat ? "; write a .npz" : ""),
                error);
  }

  // Copies `size` bytes at `at` of `from` to the end of `to`, through a
  // buffer of kFlushAt bytes: on ext4, which cannot share blocks,
  // copy_file_range() falls back to splicing page by page and takes twice
  // as long.
  bool copyBytes(int from, uint64_t at, Output& to, uint64_t size, std::string* error) {
    if (!to.flush()) return ioFailed(error);
    for (uint64_t done = 0; done < size;) {
      const size_t n = size_t(std::min<uint64_t>(kFlushAt, size - done));
      chunk.resize(n);
      if (!readAt(from, at + done, chunk.data(), n)) {
        return fail(file.path + ": cannot read back its scratch file: " + std::strerror(errno ? errno : EIO), error);
      }
      if (!to.putUnbuffered(chunk.data(), n)) return ioFailed(error);
      done += n;
    }
    return true;
  }

  // Puts one block of column `column`, whose state is `p`, in place: in
  // the file when it is the column streamed now, else in the waiting files.
  bool placeBlock(size_t column, Pending& p, const BlockHead& head, const char* body, std::string* error) {
    if (head.first > head.last || head.last >= rows || head.last - head.first + 1 < head.size ||
        (p.any && head.first <= p.lastRow)) {
      return badCount(column, head.first, error);
    }
    p.lastRow = head.last;
    p.any = true;
    const size_t rowsSize = size_t(head.size) * size_t(rowBytes), countsSize = size_t(head.size) * size_t(countBytes);
    if (column == next) {
      values += head.size;
      if (values > maxValues) return tooMany(error);
      if (format == CTableFormat::kNpz) {
        crcRows = uint32_t(::crc32_combine(crcRows, head.crcRows, z_off_t(rowsSize)));
        crcCounts = uint32_t(::crc32_combine(crcCounts, head.crcCounts, z_off_t(countsSize)));
      }
      if (!out.put(body, rowsSize) || !counts.put(body + rowsSize, countsSize)) return ioFailed(error);
      return true;
    }
    if (format == CTableFormat::kNpz) {
      p.crcRows = p.values == 0 ? head.crcRows : uint32_t(::crc32_combine(p.crcRows, head.crcRows, z_off_t(rowsSize)));
      p.crcCounts =
          p.values == 0 ? head.crcCounts : uint32_t(::crc32_combine(p.crcCounts, head.crcCounts, z_off_t(countsSize)));
    }
    p.values += head.size;
    const uint64_t at = spillRows.offset / uint64_t(rowBytes);
    if (!p.extents.empty() && p.extents.back().first + p.extents.back().second == at) {
      p.extents.back().second += head.size;
    } else {
      p.extents.emplace_back(at, head.size);
    }
    if (!spillRows.put(body, rowsSize) || !spillCounts.put(body + rowsSize, countsSize)) return ioFailed(error);
    return true;
  }

  // Takes bytes of blocks of column `column`, cut anywhere.
  bool takePacked(size_t column, Pending& p, const char* bytes, size_t size, std::string* error) {
    const size_t perRecord = size_t(rowBytes + countBytes);
    while (size > 0) {
      BlockHead head;
      if (p.cutBlock.empty() && size >= sizeof head) {
        std::memcpy(&head, bytes, sizeof head);
        if (head.size == 0 || head.size > kPackedRecords) return badCount(column, head.first, error);
        const size_t length = sizeof head + size_t(head.size) * perRecord;
        if (size >= length) {
          if (!placeBlock(column, p, head, bytes + sizeof head, error)) return false;
          bytes += length;
          size -= length;
          continue;
        }
      }
      // A block cut between two calls: gathered until it is whole.
      const size_t headPart = std::min(size, p.cutBlock.size() < sizeof head ? sizeof head - p.cutBlock.size() : 0);
      p.cutBlock.append(bytes, headPart);
      bytes += headPart;
      size -= headPart;
      if (p.cutBlock.size() < sizeof head) return true;
      std::memcpy(&head, p.cutBlock.data(), sizeof head);
      if (head.size == 0 || head.size > kPackedRecords) return badCount(column, head.first, error);
      const size_t length = sizeof head + size_t(head.size) * perRecord;
      const size_t bodyPart = std::min(size, length - p.cutBlock.size());
      p.cutBlock.append(bytes, bodyPart);
      bytes += bodyPart;
      size -= bodyPart;
      if (p.cutBlock.size() < length) return true;
      const std::string whole = std::move(p.cutBlock);
      p.cutBlock.clear();
      if (!placeBlock(column, p, head, whole.data() + sizeof head, error)) return false;
    }
    return true;
  }

  // Takes bytes of CIdCount records of column `column`, cut anywhere: packs
  // them, then places the blocks.
  bool takeRecords(size_t column, Pending& p, const char* bytes, size_t size, std::string* error) {
    if (!p.cutBlock.empty()) return fail(file.path + ": view " + std::to_string(column) + " handed back a cut block", error);
    recordBuffer.clear();
    if (!p.cutRecord.empty()) {
      const size_t take = std::min(size, sizeof(CIdCount) - p.cutRecord.size());
      p.cutRecord.append(bytes, take);
      bytes += take;
      size -= take;
      if (p.cutRecord.size() < sizeof(CIdCount)) return true;
      recordBuffer.emplace_back();
      std::memcpy(&recordBuffer.back(), p.cutRecord.data(), sizeof(CIdCount));
      p.cutRecord.clear();
    }
    const size_t records = size / sizeof(CIdCount);
    const size_t had = recordBuffer.size();
    recordBuffer.resize(had + records);
    if (records > 0) std::memcpy(&recordBuffer[had], bytes, records * sizeof(CIdCount));
    p.cutRecord.assign(bytes + records * sizeof(CIdCount), size - records * sizeof(CIdCount));
    packBuffer.clear();
    uint64_t badRow = 0;
    if (!packCounts(format, rows, recordBuffer.data(), recordBuffer.size(), &packBuffer, &badRow)) {
      return badCount(column, badRow, error);
    }
    return takePacked(column, p, packBuffer.data(), packBuffer.size(), error);
  }

  // The state of column `column`, which is `next` or later.
  Pending& pendingOf(size_t column) { return column == next ? current : ahead[column]; }

  // Column `next` comes up: what came ahead of it goes into place.
  bool takeKept(std::string* error) {
    current = Pending();
    const auto found = ahead.find(next);
    if (found == ahead.end()) return true;
    Pending& p = found->second;
    values += p.values;
    if (values > maxValues) return tooMany(error);
    if (format == CTableFormat::kNpz && p.values > 0) {
      crcRows = uint32_t(::crc32_combine(crcRows, p.crcRows, z_off_t(p.values * uint64_t(rowBytes))));
      crcCounts = uint32_t(::crc32_combine(crcCounts, p.crcCounts, z_off_t(p.values * uint64_t(countBytes))));
    }
    if (!spillRows.flush() || !spillCounts.flush()) return ioFailed(error);
    for (const auto& [at, size] : p.extents) {
      if (!copyBytes(spillRows.fd, at * uint64_t(rowBytes), out, size * uint64_t(rowBytes), error) ||
          !copyBytes(spillCounts.fd, at * uint64_t(countBytes), counts, size * uint64_t(countBytes), error)) {
        return false;
      }
    }
    current.cutBlock = std::move(p.cutBlock);
    current.cutRecord = std::move(p.cutRecord);
    current.lastRow = p.lastRow;
    current.any = p.any;
    ahead.erase(found);
    // Nothing is kept any more: the waiting files start again.
    if (ahead.empty() && spillRows.offset > 0) {
      for (Output* o : {&spillRows, &spillCounts}) {
        if (::ftruncate(o->fd, 0) != 0) {
          o->error = errno;
          return ioFailed(error);
        }
        o->offset = 0;
      }
    }
    return true;
  }

  bool cutAtEnd(std::string* error) {
    if (current.cutBlock.empty() && current.cutRecord.empty()) return false;
    fail(file.path + ": view " + std::to_string(next) + " handed back a cut record", error);
    return true;
  }

  // Column `next` is complete: on to the next, with what came ahead of it.
  bool advance(std::string* error) {
    if (cutAtEnd(error)) return false;
    ends.push_back(values);
    ++next;
    while (next < names.size()) {
      if (!takeKept(error)) return false;
      if (!complete[next]) break;
      if (cutAtEnd(error)) return false;
      ends.push_back(values);
      ++next;
    }
    return true;
  }

  bool beginNpz(std::string* error) {
    rowBytes = rowBytesOf(format, rows);
    countBytes = countBytesOf(format);
    maxValues = UINT64_MAX / 16;
    Member indices;
    indices.name = "indices.npy";
    headAt = out.offset;
    if (!out.put(localHeader(indices, time, date)) || !out.put(std::string(kReservedNpyHeader, ' '))) {
      return ioFailed(error);
    }
    bodyAt = out.offset;
    return true;
  }

  bool beginMat(std::string* error) {
    const uint64_t columns = names.size();
    if (rows > kMaxInt32 || columns > kMaxInt32) {
      return fail(file.path + ": " + std::to_string(rows) + " rows and " + std::to_string(columns) +
                      " views: a MAT-file holds at most 2147483647 of each; write a .npz",
                  error);
    }
    rowBytes = rowBytesOf(format, rows);
    countBytes = countBytesOf(format);
    // The sparse variable's size must fit its 32-bit tag: its fixed parts,
    // the column starts, and 12 bytes a value (and padding).
    const uint64_t fixed = kRowsAt - 8 + 8 + 4 * (columns + 1) + 8 + 8 + 8;
    maxValues = std::min<uint64_t>(kMaxInt32, fixed < kMax32 ? (kMax32 - fixed) / 12 : 0);
    std::string header = "MATLAB 5.0 MAT-file, Platform: GLNXA64, written by facetrix-render";
    header.resize(116, ' ');
    header.append(8, '\0');  // no subsystem data
    put16(header, 0x0100);
    header += "IM";
    const std::string views = matCellOfChars("views", names);
    if (views.size() > kMax32) return fail(file.path + ": the views' names do not fit a MAT-file variable", error);
    if (!out.put(header) || !out.put(views)) return ioFailed(error);
    headAt = out.offset;
    std::string name = kMatrixName;
    std::string head = matTag(miMATRIX, 0) + matHead(mxSPARSE, 0, uint32_t(rows), uint32_t(columns), name) +
                       matTag(miINT32, 0);
    if (head.size() != kRowsAt) return fail(file.path + ": internal layout error", error);
    if (!out.put(head)) return ioFailed(error);
    bodyAt = out.offset;
    return true;
  }

  // Copies the counts, in the file's form already, from the scratch file.
  bool copyCounts(std::string* error) {
    if (!counts.flush()) return ioFailed(error);
    return copyBytes(counts.fd, 0, out, values * uint64_t(countBytes), error);
  }

  // A whole member from bytes in memory.
  bool putMember(const std::string& name, const std::string& content, std::vector<Member>* members,
                 std::string* error) {
    Member m;
    m.name = name;
    m.offset = out.offset;
    m.size = content.size();
    m.crc = uint32_t(::crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    if (!out.put(localHeader(m, time, date)) || !out.put(content)) return ioFailed(error);
    members->push_back(m);
    return true;
  }

  bool finishNpz(std::string* error) {
    const size_t columns = names.size();
    std::vector<Member> members;
    // indices.npy: its header now that its length is known.
    Member indices;
    indices.name = "indices.npy";
    indices.offset = headAt;
    const std::string rowsHeader =
        npyHeader(rowBytes == 8 ? "<i8" : "<i4", "(" + std::to_string(values) + ",)", kReservedNpyHeader);
    const uint64_t rowsBody = values * uint64_t(rowBytes);
    indices.size = rowsHeader.size() + rowsBody;
    indices.crc = uint32_t(::crc32_combine(::crc32_z(0, reinterpret_cast<const Bytef*>(rowsHeader.data()), rowsHeader.size()),
                                           crcRows, z_off_t(rowsBody)));
    if (rowsHeader.size() != kReservedNpyHeader || !out.patch(headAt, localHeader(indices, time, date)) ||
        !out.patch(bodyAt - kReservedNpyHeader, rowsHeader)) {
      return ioFailed(error);
    }
    members.push_back(indices);
    // data.npy, from the scratch file.
    Member data;
    data.name = "data.npy";
    data.offset = out.offset;
    const std::string countsHeader = npyHeader("<i4", "(" + std::to_string(values) + ",)");
    data.size = countsHeader.size() + 4 * values;
    data.crc = uint32_t(::crc32_z(0, reinterpret_cast<const Bytef*>(countsHeader.data()), countsHeader.size()));
    data.crc = uint32_t(::crc32_combine(data.crc, crcCounts, z_off_t(4 * values)));
    if (!out.put(localHeader(data, time, date)) || !out.put(countsHeader)) return ioFailed(error);
    if (!copyCounts(error)) return false;
    members.push_back(data);
    // indptr.npy, format.npy, shape.npy, views.npy.
    const bool wideStarts = values > kMaxInt32;
    std::string starts = npyHeader(wideStarts ? "<i8" : "<i4", "(" + std::to_string(columns + 1) + ",)");
    starts.reserve(starts.size() + (wideStarts ? 8 : 4) * (columns + 1));
    wideStarts ? put64(starts, 0) : put32(starts, 0);
    for (uint64_t end : ends) wideStarts ? put64(starts, end) : put32(starts, uint32_t(end));
    std::string shape = npyHeader("<i8", "(2,)");
    put64(shape, rows);
    put64(shape, columns);
    std::vector<std::vector<uint32_t>> texts;
    size_t longest = 1;
    for (const std::string& name : names) {
      texts.push_back(codePoints(name, true));
      longest = std::max(longest, texts.back().size());
    }
    std::string views = npyHeader("<U" + std::to_string(longest), "(" + std::to_string(columns) + ",)");
    views.reserve(views.size() + 4 * longest * columns);
    for (const std::vector<uint32_t>& text : texts) {
      for (size_t k = 0; k < longest; ++k) put32(views, k < text.size() ? text[k] : 0);
    }
    if (!putMember("indptr.npy", starts, &members, error) ||
        !putMember("format.npy", npyHeader("|S3", "()") + "csc", &members, error) ||
        !putMember("shape.npy", shape, &members, error) || !putMember("views.npy", views, &members, error)) {
      return false;
    }
    // The central directory and its end.
    const uint64_t directoryAt = out.offset;
    std::string directory;
    for (const Member& m : members) directory += centralEntry(m, time, date);
    const uint64_t directorySize = directory.size();
    if (directoryAt + directorySize >= kMax32) {
      const uint64_t recordAt = directoryAt + directorySize;
      put32(directory, 0x06064b50);
      put64(directory, 44);
      put16(directory, 3 << 8 | 45);
      put16(directory, 45);
      put32(directory, 0);
      put32(directory, 0);
      put64(directory, members.size());
      put64(directory, members.size());
      put64(directory, directorySize);
      put64(directory, directoryAt);
      put32(directory, 0x07064b50);
      put32(directory, 0);
      put64(directory, recordAt);
      put32(directory, 1);
    }
    put32(directory, 0x06054b50);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, uint16_t(members.size()));
    put16(directory, uint16_t(members.size()));
    put32(directory, uint32_t(std::min(directorySize, kMax32)));
    put32(directory, uint32_t(std::min(directoryAt, kMax32)));
    put16(directory, 0);
    if (!out.put(directory) || !out.flush()) return ioFailed(error);
    return true;
  }

  bool finishMat(std::string* error) {
    const uint64_t columns = names.size();
    std::string tail;
    const uint64_t rowsBody = 4 * values;
    tail.append((8 - rowsBody % 8) % 8, '\0');
    tail += matTag(miINT32, 4 * (columns + 1));
    put32(tail, 0);
    for (uint64_t end : ends) put32(tail, uint32_t(end));
    tail.append((8 - 4 * (columns + 1) % 8) % 8, '\0');
    tail += matTag(miDOUBLE, 8 * values);
    if (!out.put(tail)) return ioFailed(error);
    if (!copyCounts(error)) return false;
    const uint64_t size = out.offset - headAt - 8;
    if (size > kMax32) return fail(file.path + ": the table does not fit a MAT-file variable; write a .npz", error);
    std::string nzmax, rowsTag = matTag(miINT32, rowsBody);
    put32(nzmax, uint32_t(std::max<uint64_t>(values, 1)));
    if (!out.patch(headAt, matTag(miMATRIX, size)) || !out.patch(headAt + kNzmaxAt, nzmax) ||
        !out.patch(headAt + kRowsTagAt, rowsTag) || !out.flush()) {
      return ioFailed(error);
    }
    return true;
  }
};

bool tableFormatOf(const std::string& path, CTableFormat* format) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "npz") {
    *format = CTableFormat::kNpz;
  } else if (extension == "mat") {
    *format = CTableFormat::kMat;
  } else {
    return false;
  }
  return true;
}

CVisibilityTable::CVisibilityTable() = default;

CVisibilityTable::~CVisibilityTable() { abandon(); }

bool CVisibilityTable::begin(const std::string& path, uint64_t rows, const std::vector<std::string>& names,
                             std::string* error) {
  abandon();
  state_.reset(new CVisibilityTableState());
  CVisibilityTableState& s = *state_;
  if (!tableFormatOf(path, &s.format)) {
    s.file.path = path;
    return s.fail(path + ": not a .npz or .mat name", error);
  }
  s.rows = rows;
  s.names = names;
  s.complete.assign(names.size(), 0);
  s.ends.reserve(names.size());
  dosTime(&s.time, &s.date);
  s.file.path = path;
  if (!beginNewFile(path, &s.file, error)) {
    s.failed = true;
    s.why = *error;
    return false;
  }
  s.out.fd = s.file.fd;
  s.counts.fd = scratchFileBeside(path, error);
  if (s.counts.fd < 0) return s.fail(*error, error);
  for (Output* o : {&s.spillRows, &s.spillCounts}) {
    o->fd = scratchFileBeside(path, error);
    if (o->fd < 0) return s.fail(*error, error);
  }
  s.crcRows = s.crcCounts = uint32_t(::crc32_z(0, nullptr, 0));
  return s.format == CTableFormat::kNpz ? s.beginNpz(error) : s.beginMat(error);
}

// Whether the table takes counts for `column`: begun, not failed, the
// column in the table and not complete. Fails the table otherwise.
bool CVisibilityTable::takesCounts(size_t column, std::string* error) {
  if (!state_) {
    *error = "the visibility table was not begun";
    return false;
  }
  CVisibilityTableState& s = *state_;
  if (s.failed) return s.fail(s.why, error);
  if (column >= s.names.size() || column < s.next || s.complete[column]) {
    return s.fail(s.file.path + ": counts for view " + std::to_string(column) + ", which is complete or not in the table",
                  error);
  }
  return true;
}

bool CVisibilityTable::add(size_t column, const char* bytes, size_t size, std::string* error) {
  if (!takesCounts(column, error)) return false;
  CVisibilityTableState& s = *state_;
  return s.takeRecords(column, s.pendingOf(column), bytes, size, error);
}

bool CVisibilityTable::addPacked(size_t column, const char* bytes, size_t size, std::string* error) {
  if (!takesCounts(column, error)) return false;
  CVisibilityTableState& s = *state_;
  Pending& p = s.pendingOf(column);
  if (!p.cutRecord.empty()) {
    return s.fail(s.file.path + ": view " + std::to_string(column) + " handed back a cut record", error);
  }
  return s.takePacked(column, p, bytes, size, error);
}

bool CVisibilityTable::endColumn(size_t column, std::string* error) {
  if (!state_) {
    *error = "the visibility table was not begun";
    return false;
  }
  CVisibilityTableState& s = *state_;
  if (s.failed) return s.fail(s.why, error);
  if (column >= s.names.size() || column < s.next || s.complete[column]) {
    return s.fail(s.file.path + ": view " + std::to_string(column) + " ended twice or is not in the table", error);
  }
  if (column > s.next) {
    s.complete[column] = 1;
    return true;
  }
  return s.advance(error);
}

bool CVisibilityTable::finish(std::string* error) {
  if (!state_) {
    *error = "the visibility table was not begun";
    return false;
  }
  CVisibilityTableState& s = *state_;
  if (s.failed) return s.fail(s.why, error);
  if (s.next != s.names.size()) {
    return s.fail(s.file.path + ": " + std::to_string(s.names.size() - s.next) + " views are not complete", error);
  }
  const bool written = s.format == CTableFormat::kNpz ? s.finishNpz(error) : s.finishMat(error);
  if (!written) return false;
  for (Output* o : {&s.counts, &s.spillRows, &s.spillCounts}) {
    ::close(o->fd);
    o->fd = -1;
  }
  if (!commitNewFile(&s.file, error)) {
    s.failed = true;
    s.why = *error;
    return false;
  }
  state_.reset();
  return true;
}

void CVisibilityTable::abandon() {
  if (!state_) return;
  std::string ignored;
  state_->fail("the visibility table was abandoned", &ignored);
  state_.reset();
}

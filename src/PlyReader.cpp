// parsePLY: PLY 1.0 of any layout. The header is parsed into a list of
// elements and their properties; the body is then read element by element.
//
// Binary bodies are read in place. An element whose properties are all
// scalars has records of one size, so its count is checked against the
// bytes left before anything is allocated, and its records are decoded on
// all threads, each a range of them. An element with lists is walked once
// in order, reading only the list counts, to find where every range of
// records starts (and to check that every record lies in the file); then
// the ranges are decoded on all threads. Faces are made in their final
// place in `mesh.faces`.
//
// ASCII bodies are a stream of numbers whose line breaks carry no meaning.
// Writers put one record on a line, though, and for such a body every
// thread can tell which record a line holds once the lines before its
// share are counted: the parallel parse relies on that layout, checks it
// on every line, and leaves any body that departs from it to the
// sequential parse, which reads the numbers in turn.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "FormatChecks.h"
#include "HugePages.h"
#include "InParallel.h"
#include "MeshFormats.h"
#include "ParallelRead.h"
#include "Scan.h"

namespace {

// The scalar types of PLY, with both spellings.
enum class Type { kNone, kInt8, kUint8, kInt16, kUint16, kInt32, kUint32, kFloat32, kFloat64 };

Type typeNamed(const std::string& name) {
  static const struct {
    const char* a;
    const char* b;
    Type type;
  } kTypes[] = {{"char", "int8", Type::kInt8},       {"uchar", "uint8", Type::kUint8},
                {"short", "int16", Type::kInt16},    {"ushort", "uint16", Type::kUint16},
                {"int", "int32", Type::kInt32},      {"uint", "uint32", Type::kUint32},
                {"float", "float32", Type::kFloat32}, {"double", "float64", Type::kFloat64}};
  for (const auto& t : kTypes) {
    if (name == t.a || name == t.b) return t.type;
  }
  return Type::kNone;
}

size_t sizeOf(Type type) {
  switch (type) {
    case Type::kInt8:
    case Type::kUint8:
      return 1;
    case Type::kInt16:
    case Type::kUint16:
      return 2;
    case Type::kInt32:
    case Type::kUint32:
    case Type::kFloat32:
      return 4;
    case Type::kFloat64:
      return 8;
    case Type::kNone:
      break;
  }
  return 0;
}

bool isInteger(Type type) { return type != Type::kFloat32 && type != Type::kFloat64 && type != Type::kNone; }

// The value of a binary scalar of `type` at `p`, byte-swapped when `swap`.
template <typename T>
T loadAs(const char* p, bool swap) {
  T value;
  if (!swap) {
    std::memcpy(&value, p, sizeof value);
    return value;
  }
  char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = p[sizeof(T) - 1 - i];
  std::memcpy(&value, b, sizeof value);
  return value;
}

int64_t loadInteger(Type type, const char* p, bool swap) {
  switch (type) {
    case Type::kInt8:
      return loadAs<int8_t>(p, swap);
    case Type::kUint8:
      return loadAs<uint8_t>(p, swap);
    case Type::kInt16:
      return loadAs<int16_t>(p, swap);
    case Type::kUint16:
      return loadAs<uint16_t>(p, swap);
    case Type::kInt32:
      return loadAs<int32_t>(p, swap);
    case Type::kUint32:
      return loadAs<uint32_t>(p, swap);
    default:
      break;
  }
  return 0;
}

// The value of a binary scalar of any type, widened to double (exactly:
// every integer type fits).
double loadReal(Type type, const char* p, bool swap) {
  if (type == Type::kFloat32) return loadAs<float>(p, swap);
  if (type == Type::kFloat64) return loadAs<double>(p, swap);
  return static_cast<double>(loadInteger(type, p, swap));
}

// The range of an integer type, for ASCII values.
void rangeOf(Type type, int64_t& low, int64_t& high) {
  switch (type) {
    case Type::kInt8:
      low = INT8_MIN, high = INT8_MAX;
      return;
    case Type::kUint8:
      low = 0, high = UINT8_MAX;
      return;
    case Type::kInt16:
      low = INT16_MIN, high = INT16_MAX;
      return;
    case Type::kUint16:
      low = 0, high = UINT16_MAX;
      return;
    case Type::kInt32:
      low = INT32_MIN, high = INT32_MAX;
      return;
    default:
      low = 0, high = UINT32_MAX;
      return;
  }
}

class Property {
 public:
  std::string name;
  Type type = Type::kNone;       // of a scalar, or of a list's items
  Type countType = Type::kNone;  // kNone for a scalar
  bool isList() const { return countType != Type::kNone; }
};

// What a property means to the mesh.
enum class Role { kSkip, kX, kY, kZ, kCorners, kVertex1, kVertex2 };

class Element {
 public:
  std::string name;
  uint64_t count = 0;
  long line = 0;  // of its "element" line
  std::vector<Property> properties;
  std::vector<Role> roles;  // one a property, once the header is read
  enum Kind { kOther, kVertex, kFace, kEdge } kind = kOther;

  // Bytes of a binary record when every property is a scalar, else 0.
  size_t fixedSize() const {
    size_t size = 0;
    for (const Property& p : properties) {
      if (p.isList()) return 0;
      size += sizeOf(p.type);
    }
    return size;
  }
  int indexOf(Role role) const {
    for (size_t i = 0; i < roles.size(); ++i) {
      if (roles[i] == role) return static_cast<int>(i);
    }
    return -1;
  }
};

enum class Format { kAscii, kLittle, kBig };

bool hostIsBig() {
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

// The first failure found by threads working on ranges of one element: the
// lowest record's wins, so the message is the one a single thread gives.
class FirstFailure {
 public:
  void offer(uint64_t record, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (record < record_) {
      record_ = record;
      why_ = why;
    }
  }
  bool any() const { return record_ != std::numeric_limits<uint64_t>::max(); }
  uint64_t record() const { return record_; }
  const std::string& why() const { return why_; }

 private:
  std::mutex mutex_;
  uint64_t record_ = std::numeric_limits<uint64_t>::max();
  std::string why_;
};

class PlyReader {
 public:
  PlyReader(const char* begin, const char* end, CMesh& mesh, std::string& why)
      : begin_(begin), end_(end), mesh_(mesh), why_(why) {}

  bool read() {
    if (!header()) return false;
    if (!assignRoles()) return false;
    uint64_t vertices = 0;
    for (const Element& e : elements_) {
      if (e.kind == Element::kVertex) vertices += e.count;
    }
    if (vertices > kMostRecords) return fail("the file declares " + std::to_string(vertices) + " vertices, more than a mesh can hold");
    vertexCount_ = vertices;
    for (const Element& e : elements_) {
      if ((e.kind == Element::kFace || e.kind == Element::kEdge) && e.count > kMostRecords) {
        return fail("element " + e.name + " declares " + std::to_string(e.count) + " records, more than a mesh can hold");
      }
    }
    const char* at = body_;
    if (format_ == Format::kAscii && asciiInParallel()) return true;
    for (const Element& e : elements_) {
      const bool ok = format_ == Format::kAscii ? asciiElement(e) : binaryElement(e, at);
      if (!ok) return false;
    }
    if (format_ != Format::kAscii) {
      // Bytes after the last element would be another layout's data: the
      // header does not describe the file.
      if (at != end_) {
        return fail("the body holds " + std::to_string(end_ - at) + " bytes more than the header declares");
      }
      if (threadsUsed_) countParallelRead();
    } else {
      scanner_.skipSpace();
      if (scanner_.pos() != end_) return failLine(scanner_.pos(), "more numbers than the header declares");
    }
    return true;
  }

 private:
  // ---- The header.

  bool header() {
    const char* p = begin_;
    long line = 0;
    bool sawFormat = false;
    for (;;) {
      if (p == end_) return fail("the header has no end_header line");
      const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end_ - p)));
      const char* next = lineEnd ? lineEnd + 1 : end_;
      if (!lineEnd) lineEnd = end_;
      ++line;
      std::vector<std::string> words = splitWords(p, lineEnd);
      p = next;
      if (line == 1) {
        if (words.size() != 1 || words[0] != "ply") return fail("not a PLY file (its first line is not \"ply\")");
        continue;
      }
      if (words.empty()) continue;
      const std::string& key = words[0];
      if (key == "comment" || key == "obj_info") continue;
      if (key == "format") {
        if (sawFormat || line != 2) return failHeader(line, "a format line out of place");
        if (words.size() != 3) return failHeader(line, "expected \"format FORMAT 1.0\"");
        if (words[1] == "ascii") {
          format_ = Format::kAscii;
        } else if (words[1] == "binary_little_endian") {
          format_ = Format::kLittle;
        } else if (words[1] == "binary_big_endian") {
          format_ = Format::kBig;
        } else {
          return failHeader(line, "unknown format \"" + printable(words[1]) + "\"");
        }
        if (words[2] != "1.0") return failHeader(line, "unknown version \"" + printable(words[2]) + "\"");
        sawFormat = true;
        continue;
      }
      if (!sawFormat) return failHeader(line, "expected the format line");
      if (key == "element") {
        if (words.size() != 3) return failHeader(line, "expected \"element NAME COUNT\"");
        Element e;
        e.name = words[1];
        e.line = line;
        if (!parseCount(words[2], e.count)) {
          return failHeader(line, "the count of element " + printable(e.name) + " is not a number of records");
        }
        elements_.push_back(std::move(e));
        continue;
      }
      if (key == "property") {
        if (elements_.empty()) return failHeader(line, "a property before any element");
        Property prop;
        if (words.size() >= 2 && words[1] == "list") {
          if (words.size() != 5) return failHeader(line, "expected \"property list COUNT-TYPE ITEM-TYPE NAME\"");
          prop.countType = typeNamed(words[2]);
          prop.type = typeNamed(words[3]);
          prop.name = words[4];
          if (prop.countType == Type::kNone || prop.type == Type::kNone) {
            return failHeader(line, "unknown type \"" + printable(prop.countType == Type::kNone ? words[2] : words[3]) +
                                        "\"");
          }
          if (!isInteger(prop.countType)) return failHeader(line, "a list count must be of an integer type");
        } else {
          if (words.size() != 3) return failHeader(line, "expected \"property TYPE NAME\"");
          prop.type = typeNamed(words[1]);
          prop.name = words[2];
          if (prop.type == Type::kNone) return failHeader(line, "unknown type \"" + printable(words[1]) + "\"");
        }
        elements_.back().properties.push_back(std::move(prop));
        continue;
      }
      if (key == "end_header") {
        if (words.size() != 1) return failHeader(line, "expected \"end_header\" alone");
        if (!sawFormat) return failHeader(line, "expected the format line");
        body_ = next;
        scanner_ = Scanner(begin_, end_);
        scanner_.seek(body_);
        return true;
      }
      // Some writers put a comment without the keyword: lines the format
      // does not define carry nothing for the mesh.
    }
  }

  static std::vector<std::string> splitWords(const char* p, const char* end) {
    std::vector<std::string> words;
    while (p < end) {
      while (p < end && isSpace(*p)) ++p;
      const char* start = p;
      while (p < end && !isSpace(*p)) ++p;
      if (p > start) words.emplace_back(start, p);
    }
    return words;
  }

  static bool parseCount(const std::string& text, uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
      if (!isDigit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    out = value;
    return true;
  }

  // Gives every property its meaning, and checks that the elements the
  // mesh is made of have what it needs.
  bool assignRoles() {
    for (Element& e : elements_) {
      if (e.name == "vertex" || e.name == "vertices") e.kind = Element::kVertex;
      if (e.name == "face" || e.name == "faces") e.kind = Element::kFace;
      if (e.name == "edge" || e.name == "edges") e.kind = Element::kEdge;
      e.roles.assign(e.properties.size(), Role::kSkip);
      for (size_t i = 0; i < e.properties.size(); ++i) {
        const Property& p = e.properties[i];
        Role role = Role::kSkip;
        if (e.kind == Element::kVertex && !p.isList()) {
          if (p.name == "x") role = Role::kX;
          if (p.name == "y") role = Role::kY;
          if (p.name == "z") role = Role::kZ;
        } else if (e.kind == Element::kFace && p.isList() &&
                   (p.name == "vertex_indices" || p.name == "vertex_index")) {
          role = Role::kCorners;
        } else if (e.kind == Element::kEdge && !p.isList()) {
          if (p.name == "vertex1") role = Role::kVertex1;
          if (p.name == "vertex2") role = Role::kVertex2;
        }
        if (role == Role::kSkip) continue;
        if (e.indexOf(role) >= 0) return failHeader(e.line, "element " + e.name + " has two properties " + p.name);
        if ((role == Role::kCorners || role == Role::kVertex1 || role == Role::kVertex2) && !isInteger(p.type)) {
          return failHeader(e.line, "property " + p.name + " of element " + e.name + " must be of an integer type");
        }
        e.roles[i] = role;
      }
      const char* missing = nullptr;
      if (e.kind == Element::kVertex) {
        missing = e.indexOf(Role::kX) < 0 ? "x" : e.indexOf(Role::kY) < 0 ? "y" : e.indexOf(Role::kZ) < 0 ? "z" : nullptr;
      } else if (e.kind == Element::kFace) {
        missing = e.indexOf(Role::kCorners) < 0 ? "vertex_indices" : nullptr;
      } else if (e.kind == Element::kEdge) {
        missing = e.indexOf(Role::kVertex1) < 0 ? "vertex1" : e.indexOf(Role::kVertex2) < 0 ? "vertex2" : nullptr;
      }
      if (missing) {
        return failHeader(e.line, "element " + e.name + " has no " + (e.kind == Element::kFace ? "list " : "property ") +
                                      missing);
      }
    }
    return true;
  }

  // ---- Binary bodies.

  bool binaryElement(const Element& e, const char*& at) {
    const bool swap = (format_ == Format::kBig) != hostIsBig();
    const size_t left = static_cast<size_t>(end_ - at);
    const size_t fixed = e.fixedSize();
    if (fixed > 0 || e.properties.empty()) {
      // Records of one size: the count is checked against the bytes left
      // before anything is made.
      if (fixed == 0 ? false : e.count > left / fixed) {
        return fail("element " + e.name + ": " + std::to_string(e.count) + " records of " + std::to_string(fixed) +
                    " bytes do not fit in the " + std::to_string(left) + " bytes left in the file");
      }
      const char* records = at;
      at += fixed * e.count;
      if (e.kind == Element::kVertex) return binaryVertices(e, records, fixed, swap);
      if (e.kind == Element::kEdge) return binaryEdges(e, records, fixed, swap);
      return true;  // skipped
    }
    return binaryLists(e, at, swap);
  }

  // The byte offset of property `index` within a record of scalars.
  static size_t offsetOf(const Element& e, int index) {
    size_t offset = 0;
    for (int i = 0; i < index; ++i) offset += sizeOf(e.properties[static_cast<size_t>(i)].type);
    return offset;
  }

  // The number of ranges to cut `count` records of about `bytes` bytes
  // each into, and whether to use threads at all.
  size_t rangesFor(uint64_t count, size_t bytes) const {
    if (count == 0) return 0;
    const size_t chunk = readChunkBytes();
    const uint64_t total = count * std::max<size_t>(bytes, 1);
    if (readThreads() <= 1 || total < 2 * chunk) return 1;
    return static_cast<size_t>(std::min<uint64_t>(std::min<uint64_t>(count, total / chunk), uint64_t(1) << 16));
  }

  int threads() const { return readThreads(); }

  bool binaryVertices(const Element& e, const char* records, size_t size, bool swap) {
    const int xi = e.indexOf(Role::kX), yi = e.indexOf(Role::kY), zi = e.indexOf(Role::kZ);
    const size_t offsets[3] = {offsetOf(e, xi), offsetOf(e, yi), offsetOf(e, zi)};
    const Type types[3] = {e.properties[size_t(xi)].type, e.properties[size_t(yi)].type,
                           e.properties[size_t(zi)].type};
    const size_t first = mesh_.vertices.size();
    resizeOnHugePages(mesh_.vertices, first + e.count);
    CVertex* out = mesh_.vertices.data() + first;
    const uint64_t count = e.count;
    const size_t ranges = rangesFor(count, size);
    FirstFailure failure;
    const bool allFloat = types[0] == Type::kFloat32 && types[1] == Type::kFloat32 && types[2] == Type::kFloat32;
    threadsUsed_ = threadsUsed_ || ranges > 1;
    inParallel(threads(), ranges, [&](size_t r) {
      const uint64_t from = count * r / ranges, to = count * (r + 1) / ranges;
      for (uint64_t k = from; k < to; ++k) {
        const char* rec = records + k * size;
        float c[3];
        for (int axis = 0; axis < 3; ++axis) {
          const double value = allFloat ? loadAs<float>(rec + offsets[axis], swap)
                                        : loadReal(types[axis], rec + offsets[axis], swap);
          if (!toCoordinate(value, c[axis])) {
            failure.offer(k, "vertex " + std::to_string(first + k) + ": " + badCoordinate(axis, value));
            return;
          }
        }
        out[k] = CVertex{c[0], c[1], c[2]};
      }
    });
    if (failure.any()) return fail(failure.why());
    return true;
  }

  bool binaryEdges(const Element& e, const char* records, size_t size, bool swap) {
    const int ai = e.indexOf(Role::kVertex1), bi = e.indexOf(Role::kVertex2);
    const size_t ao = offsetOf(e, ai), bo = offsetOf(e, bi);
    const Type at = e.properties[size_t(ai)].type, bt = e.properties[size_t(bi)].type;
    const size_t first = mesh_.edges.size();
    mesh_.edges.resize(first + e.count);
    CEdge* out = mesh_.edges.data() + first;
    const size_t ranges = rangesFor(e.count, size);
    FirstFailure failure;
    threadsUsed_ = threadsUsed_ || ranges > 1;
    inParallel(threads(), ranges, [&](size_t r) {
      const uint64_t from = e.count * r / ranges, to = e.count * (r + 1) / ranges;
      for (uint64_t k = from; k < to; ++k) {
        const char* rec = records + k * size;
        const int64_t a = loadInteger(at, rec + ao, swap), b = loadInteger(bt, rec + bo, swap);
        std::string why;
        if (!endNamesVertex(a, why, "vertex1") || !endNamesVertex(b, why, "vertex2")) {
          failure.offer(k, "edge " + std::to_string(first + k) + ": " + why);
          return;
        }
        out[k] = CEdge{static_cast<int32_t>(a), static_cast<int32_t>(b)};
      }
    });
    if (failure.any()) return fail(failure.why());
    return true;
  }

  bool endNamesVertex(int64_t value, std::string& why, const char* which) const {
    if (value >= 0 && static_cast<uint64_t>(value) < vertexCount_) return true;
    why = std::string(which) + " " + std::to_string(value) + " names no vertex (the file has " +
          std::to_string(vertexCount_) + ")";
    return false;
  }

  // An element with lists: walk it once, reading only the list counts,
  // noting where each range of records starts; then decode the ranges.
  bool binaryLists(const Element& e, const char*& at, bool swap) {
    const size_t n = e.properties.size();
    std::vector<size_t> sizes(n), countSizes(n);
    size_t smallest = 0;  // a record with every list empty
    for (size_t i = 0; i < n; ++i) {
      sizes[i] = sizeOf(e.properties[i].type);
      countSizes[i] = e.properties[i].isList() ? sizeOf(e.properties[i].countType) : 0;
      smallest += e.properties[i].isList() ? countSizes[i] : sizes[i];
    }
    const size_t left = static_cast<size_t>(end_ - at);
    if (e.count > left / smallest) {
      return fail("element " + e.name + ": " + std::to_string(e.count) + " records of at least " +
                  std::to_string(smallest) + " bytes do not fit in the " + std::to_string(left) +
                  " bytes left in the file");
    }
    // Offsets from `at`; a range holds about readChunkBytes() bytes.
    const size_t chunk = std::max<size_t>(readChunkBytes(), 1);
    const bool parallel = readThreads() > 1;
    std::vector<size_t> starts = {0};
    std::vector<uint64_t> firsts = {0};
    size_t off = 0, rangeStart = 0;
    uint64_t placed = e.count;  // records [0, placed) lie wholly in the file
    std::string walkWhy;
    for (uint64_t k = 0; k < e.count && placed == e.count; ++k) {
      if (parallel && off - rangeStart >= chunk && starts.size() < (size_t(1) << 16)) {
        starts.push_back(off);
        firsts.push_back(k);
        rangeStart = off;
      }
      for (size_t i = 0; i < n; ++i) {
        if (countSizes[i] == 0) {
          if (sizes[i] > left - off) {
            placed = k;
            walkWhy = "the file ends within it";
            break;
          }
          off += sizes[i];
          continue;
        }
        if (countSizes[i] > left - off) {
          placed = k;
          walkWhy = "the file ends within it";
          break;
        }
        const int64_t count = loadInteger(e.properties[i].countType, at + off, swap);
        off += countSizes[i];
        if (count < 0) {
          placed = k;
          walkWhy = "list " + e.properties[i].name + " has a negative count " + std::to_string(count);
          break;
        }
        if (static_cast<uint64_t>(count) > (left - off) / sizes[i]) {
          placed = k;
          walkWhy = "the " + std::to_string(count) + " items of list " + e.properties[i].name +
                    " run past the end of the file";
          break;
        }
        off += static_cast<size_t>(count) * sizes[i];
      }
    }
    firsts.push_back(placed);
    starts.push_back(off);
    if (!decodeRecords(e, at, starts, firsts, swap)) return false;
    if (placed != e.count) return fail(e.name + " " + std::to_string(placed) + ": " + walkWhy);
    at += off;
    return true;
  }

  // Decodes the records [firsts[r], firsts[r + 1]) starting at at +
  // starts[r] of element `e`, every range r on a thread, all of whose
  // lists the walk has checked to lie in the file.
  bool decodeRecords(const Element& e, const char* at, const std::vector<size_t>& starts,
                     const std::vector<uint64_t>& firsts, bool swap) {
    const size_t n = e.properties.size();
    const uint64_t placed = firsts.back();
    CVertex* vertices = nullptr;
    CEdge* edges = nullptr;
    CFace* faces = nullptr;
    size_t first = 0;  // of the element's records in their sequence
    if (e.kind == Element::kVertex) {
      first = mesh_.vertices.size();
      resizeOnHugePages(mesh_.vertices, first + placed);
      vertices = mesh_.vertices.data() + first;
    } else if (e.kind == Element::kEdge) {
      first = mesh_.edges.size();
      mesh_.edges.resize(first + placed);
      edges = mesh_.edges.data() + first;
    } else if (e.kind == Element::kFace) {
      first = mesh_.faces.size();
      resizeOnHugePages(mesh_.faces, first + placed);
      faces = mesh_.faces.data() + first;
    } else {
      return true;  // skipped: the walk has checked it
    }
    FirstFailure failure;
    threadsUsed_ = threadsUsed_ || starts.size() > 2;
    inParallel(threads(), starts.size() - 1, [&](size_t r) {
      const char* q = at + starts[r];
      for (uint64_t k = firsts[r]; k < firsts[r + 1]; ++k) {
        double xyz[3] = {0, 0, 0};
        int64_t ends[2] = {0, 0};
        for (size_t i = 0; i < n; ++i) {
          const Property& p = e.properties[i];
          const Role role = e.roles[i];
          if (!p.isList()) {
            if (role == Role::kX || role == Role::kY || role == Role::kZ) {
              xyz[role == Role::kX ? 0 : role == Role::kY ? 1 : 2] = loadReal(p.type, q, swap);
            } else if (role == Role::kVertex1 || role == Role::kVertex2) {
              ends[role == Role::kVertex1 ? 0 : 1] = loadInteger(p.type, q, swap);
            }
            q += sizeOf(p.type);
            continue;
          }
          const size_t items = static_cast<size_t>(loadInteger(p.countType, q, swap));
          q += sizeOf(p.countType);
          const size_t itemSize = sizeOf(p.type);
          if (role == Role::kCorners) {
            std::vector<uint32_t>& list = faces[k].vertex_index;
            list.resize(items);
            for (size_t c = 0; c < items; ++c) {
              const int64_t v = loadInteger(p.type, q + c * itemSize, swap);
              if (v < 0 || static_cast<uint64_t>(v) >= vertexCount_) {
                failure.offer(k, "face " + std::to_string(first + k) + ": " + cornerWhy(c, v));
                return;
              }
              list[c] = static_cast<uint32_t>(v);
            }
          }
          q += items * itemSize;
        }
        if (vertices) {
          float c[3];
          for (int axis = 0; axis < 3; ++axis) {
            if (!toCoordinate(xyz[axis], c[axis])) {
              failure.offer(k, "vertex " + std::to_string(first + k) + ": " + badCoordinate(axis, xyz[axis]));
              return;
            }
          }
          vertices[k] = CVertex{c[0], c[1], c[2]};
        } else if (edges) {
          std::string why;
          if (!endNamesVertex(ends[0], why, "vertex1") || !endNamesVertex(ends[1], why, "vertex2")) {
            failure.offer(k, "edge " + std::to_string(first + k) + ": " + why);
            return;
          }
          edges[k] = CEdge{static_cast<int32_t>(ends[0]), static_cast<int32_t>(ends[1])};
        }
      }
    });
    if (failure.any()) return fail(failure.why());
    return true;
  }

  std::string cornerWhy(size_t corner, int64_t vertex) const {
    return "corner " + std::to_string(corner) + " names vertex " + std::to_string(vertex) + ", but the file has " +
           std::to_string(vertexCount_) + " vertices";
  }

  // ---- ASCII bodies.

  // The sequential parse: every record in turn, from one cursor.
  bool asciiElement(const Element& e) {
    const size_t n = e.properties.size();
    // A record takes at least two bytes a property ("0 "), so that is as
    // far as a claimed count is trusted with memory.
    const size_t reserve = fillable(e.count, 2 * std::max<size_t>(n, 1), scanner_.bytesLeft());
    if (e.kind == Element::kVertex) mesh_.vertices.reserve(mesh_.vertices.size() + reserve);
    if (e.kind == Element::kFace) mesh_.faces.reserve(mesh_.faces.size() + reserve);
    if (e.kind == Element::kEdge) mesh_.edges.reserve(mesh_.edges.size() + reserve);
    if (n == 0) return true;  // records of nothing
    for (uint64_t k = 0; k < e.count; ++k) {
      CVertex vertex;
      CFace face;
      CEdge edge;
      const uint64_t number = e.kind == Element::kVertex ? mesh_.vertices.size()
                              : e.kind == Element::kFace ? mesh_.faces.size()
                              : e.kind == Element::kEdge ? mesh_.edges.size()
                                                         : k;
      if (!asciiRecord(scanner_, e, number, vertex, face, edge, &why_)) return false;
      if (e.kind == Element::kVertex) mesh_.vertices.push_back(vertex);
      if (e.kind == Element::kFace) mesh_.faces.push_back(std::move(face));
      if (e.kind == Element::kEdge) mesh_.edges.push_back(edge);
    }
    return true;
  }

  // Reads record `number` of element `e` at `in` into `vertex`, `face` or
  // `edge` (whichever the element makes). On failure returns false and,
  // when `why` is not null, stores there what and on which line.
  bool asciiRecord(Scanner& in, const Element& e, uint64_t number, CVertex& vertex, CFace& face, CEdge& edge,
                   std::string* why) const {
    float xyz[3] = {0, 0, 0};
    int64_t ends[2] = {0, 0};
    const char* token = nullptr;
    auto failure = [&](const std::string& text) {
      if (why) *why = "line " + std::to_string(in.lineOf(token)) + ": " + text;
      return false;
    };
    auto next = [&] {
      in.skipSpace();
      token = in.pos();
    };
    // Messages are made only on failure: the name of the record, and what
    // was expected there.
    auto record = [&] { return e.name + " " + std::to_string(number); };
    auto expected = [&](const std::string& what, Read r) {
      if (!why) return false;
      if (r == Read::kEnd) return failure(record() + ": the file ends where " + what + " should be");
      if (r == Read::kRange) return failure(record() + ": " + what + " is out of range");
      return failure(record() + ": expected " + what);
    };
    // An integer of `type`, or of a float type a whole number (a float-typed
    // edge end); `what` and `name` say what it is.
    auto integer = [&](Type type, int64_t& out, const char* what, const std::string& name) {
      next();
      Read r;
      if (isInteger(type)) {
        r = in.integer(out);
        int64_t low = 0, high = 0;
        rangeOf(type, low, high);
        if (r == Read::kOk && (out < low || out > high)) r = Read::kRange;
      } else {
        double value = 0;
        r = in.decimal(value);
        if (r == Read::kOk && (value != std::trunc(value) || std::fabs(value) > 9e15)) r = Read::kMalformed;
        out = static_cast<int64_t>(value);
      }
      return r == Read::kOk || expected(what + name, r);
    };
    // A value nothing uses: it must still be a number of its type's kind
    // ("inf" and "nan" are fine for a float nothing uses).
    auto skip = [&](Type type, const std::string& name) {
      next();
      Read r;
      if (isInteger(type)) {
        int64_t i = 0;
        r = in.integer(i);
      } else {
        double d = 0;
        r = in.decimal(d);
        if (r == Read::kMalformed) {
          float f = 0;
          in.seek(token);
          r = in.real(f);
        }
      }
      return r == Read::kOk || expected("a value of " + name, r);
    };
    for (size_t i = 0; i < e.properties.size(); ++i) {
      const Property& p = e.properties[i];
      const Role role = e.roles[i];
      if (p.isList()) {
        int64_t items = 0;
        if (!integer(p.countType, items, "the count of list ", p.name)) return false;
        if (items < 0) return failure(record() + ": list " + p.name + " has a negative count " + std::to_string(items));
        if (role == Role::kCorners) {
          face.vertex_index.reserve(fillable(static_cast<uint64_t>(items), 2, in.bytesLeft()));
        }
        for (int64_t c = 0; c < items; ++c) {
          if (role != Role::kCorners) {
            if (!skip(p.type, p.name)) return false;
            continue;
          }
          int64_t v = 0;
          if (!integer(p.type, v, "a vertex index", std::string())) return false;
          if (v < 0 || static_cast<uint64_t>(v) >= vertexCount_) {
            return failure(record() + ": " + cornerWhy(static_cast<size_t>(c), v));
          }
          face.vertex_index.push_back(static_cast<uint32_t>(v));
        }
        continue;
      }
      if (role == Role::kX || role == Role::kY || role == Role::kZ) {
        const int axis = role == Role::kX ? 0 : role == Role::kY ? 1 : 2;
        next();
        double value = 0;
        Read r;
        if (p.type == Type::kFloat32) {
          // A float property is read straight to the nearest float.
          float f = 0;
          r = in.real(f);
          value = f;
        } else if (p.type == Type::kFloat64) {
          r = in.decimal(value);
        } else {
          int64_t whole = 0;
          r = in.integer(whole);
          int64_t low = 0, high = 0;
          rangeOf(p.type, low, high);
          if (r == Read::kOk && (whole < low || whole > high)) r = Read::kRange;
          value = static_cast<double>(whole);
        }
        if (r != Read::kOk) return expected(std::string(1, static_cast<char>('x' + axis)), r);
        if (!toCoordinate(value, xyz[axis])) return failure(record() + ": " + badCoordinate(axis, value));
      } else if (role == Role::kVertex1 || role == Role::kVertex2) {
        const int which = role == Role::kVertex1 ? 0 : 1;
        if (!integer(p.type, ends[which], "", p.name)) return false;
        std::string words;
        if (!endNamesVertex(ends[which], words, p.name.c_str())) return failure(record() + ": " + words);
      } else if (!skip(p.type, p.name)) {
        return false;
      }
    }
    if (e.kind == Element::kVertex) vertex = CVertex{xyz[0], xyz[1], xyz[2]};
    if (e.kind == Element::kEdge) edge = CEdge{static_cast<int32_t>(ends[0]), static_cast<int32_t>(ends[1])};
    return true;
  }

  // The parallel parse of an ASCII body, for the usual layout of one record
  // a line: the body is cut into shares at line starts, the lines of every
  // share are counted, and line j then must hold record j of the body (the
  // elements' records one after the other), which every share parses
  // straight into its place. Lines after the last record must be blank.
  // Returns false, leaving the mesh as it was, for any body that does not
  // keep to one record a line or that does not parse; the sequential parse
  // then reads it (and words the message), so the records are always those
  // of the sequential parse: one record a line parses to exactly the records
  // the token stream gives.
  bool asciiInParallel() {
    const size_t chunk = std::max<size_t>(readChunkBytes(), 1);
    const size_t bodyBytes = static_cast<size_t>(end_ - body_);
    if (readThreads() <= 1 || bodyBytes < 2 * chunk) return false;
    uint64_t records = 0;
    for (const Element& e : elements_) {
      if (e.count > 0 && e.properties.empty()) return false;  // records of nothing take no line
      records += e.count;
    }
    // A line takes at least two bytes ("0\n"): more records than that
    // cannot be one a line.
    if (records > bodyBytes / 2 + 1) return false;
    // Shares cut just after a line feed.
    std::vector<const char*> cuts = {body_};
    for (const char* p = body_ + chunk; p < end_ && cuts.size() < (size_t(1) << 16); p += chunk) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end_ - p));
      if (nl == nullptr) break;
      p = static_cast<const char*>(nl) + 1;
      if (p < end_) cuts.push_back(p);
    }
    cuts.push_back(end_);
    const size_t shares = cuts.size() - 1;
    std::vector<uint64_t> lines(shares + 1, 0);
    inParallel(readThreads(), shares, [&](size_t s) {
      lines[s + 1] = static_cast<uint64_t>(std::count(cuts[s], cuts[s + 1], '\n'));
    });
    for (size_t s = 0; s < shares; ++s) lines[s + 1] += lines[s];  // first line of each share
    // Where each element's records start, and room for them.
    std::vector<uint64_t> firstRecord;
    uint64_t sum = 0;
    for (const Element& e : elements_) {
      firstRecord.push_back(sum);
      sum += e.count;
    }
    CMesh& m = mesh_;
    const size_t oldV = m.vertices.size(), oldF = m.faces.size(), oldE = m.edges.size();
    std::vector<size_t> base(elements_.size(), 0);  // of each element in its sequence
    {
      size_t v = oldV, f = oldF, ed = oldE;
      for (size_t i = 0; i < elements_.size(); ++i) {
        const Element& e = elements_[i];
        if (e.kind == Element::kVertex) base[i] = v, v += e.count;
        if (e.kind == Element::kFace) base[i] = f, f += e.count;
        if (e.kind == Element::kEdge) base[i] = ed, ed += e.count;
      }
      resizeOnHugePages(m.vertices, v);
      resizeOnHugePages(m.faces, f);
      m.edges.resize(ed);
    }
    std::atomic<bool> failed{false};
    inParallel(readThreads(), shares, [&](size_t s) {
      Scanner in(begin_, end_);
      uint64_t j = lines[s];
      size_t element = 0;
      while (element + 1 < elements_.size() && firstRecord[element + 1] <= j) ++element;
      for (const char* line = cuts[s]; line < cuts[s + 1] && !failed.load(std::memory_order_relaxed); ++j) {
        const void* nl = std::memchr(line, '\n', static_cast<size_t>(cuts[s + 1] - line));
        const char* lineEnd = nl ? static_cast<const char*>(nl) : cuts[s + 1];
        in.seek(line);
        if (j < records) {
          while (j >= firstRecord[element] + elements_[element].count) ++element;
          const Element& e = elements_[element];
          const uint64_t k = j - firstRecord[element];
          CVertex vertex;
          CEdge edge;
          CFace* face = e.kind == Element::kFace ? &m.faces[base[element] + k] : nullptr;
          CFace unused;
          if (!asciiRecord(in, e, base[element] + k, vertex, face ? *face : unused, edge, nullptr)) {
            failed = true;
            return;
          }
          if (e.kind == Element::kVertex) m.vertices[base[element] + k] = vertex;
          if (e.kind == Element::kEdge) m.edges[base[element] + k] = edge;
        }
        // The rest of the line must be blank, and the record must not have
        // reached past it.
        if (in.pos() > lineEnd) {
          failed = true;
          return;
        }
        for (const char* p = in.pos(); p < lineEnd; ++p) {
          if (!isSpace(*p)) {
            failed = true;
            return;
          }
        }
        line = lineEnd + 1;
      }
      // A share's lines end where the next share's begin, so records and
      // lines agree up to the body's end.
    });
    if (failed || lines[shares] + (end_[-1] != '\n') < records) {
      m.vertices.resize(oldV);
      m.faces.resize(oldF);
      m.edges.resize(oldE);
      return false;
    }
    countParallelRead();
    return true;
  }

  // ---- Messages.

  static std::string printable(const std::string& text) {
    std::string out = text.substr(0, 40);
    for (char& c : out) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    return out;
  }

  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }
  bool failHeader(long line, const std::string& why) { return fail("line " + std::to_string(line) + ": " + why); }
  bool failLine(const char* at, const std::string& why) {
    return fail("line " + std::to_string(scanner_.lineOf(at)) + ": " + why);
  }

  const char* begin_;
  const char* end_;
  CMesh& mesh_;
  std::string& why_;
  Format format_ = Format::kAscii;
  std::vector<Element> elements_;
  const char* body_ = nullptr;
  Scanner scanner_{nullptr, nullptr};
  uint64_t vertexCount_ = 0;
  bool threadsUsed_ = false;  // some binary element was decoded in several ranges
};

}  // namespace

bool parsePLY(const char* begin, const char* end, CMesh& mesh, std::string& why) {
  PlyReader reader(begin, end, mesh, why);
  return reader.read();
}

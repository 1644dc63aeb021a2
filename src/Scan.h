// The number scanner under the PLY reader: a cursor over a file's bytes,
// held in memory and followed by a NUL, that reads whitespace-separated
// numbers the way C++ streams read them in the "C" locale, only faster.
// Shared by the sequential and the parallel parse of a mesh file's body, so
// that both accept and refuse exactly the same tokens.

#ifndef FACETRIX_SCAN_H_
#define FACETRIX_SCAN_H_

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

// Whitespace as C++ streams see it in the "C" locale.
inline bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// Outcome of reading one number.
enum class Read { kOk, kEnd, kMalformed, kRange };

// A cursor over the file's bytes that reads whitespace-separated numbers.
// A number must fill its whole token: "1.5x" or "3.0" read as an int is
// malformed. Accepted forms are the decimal ones that C++ streams accept: an
// optional sign ('+' included), digits with an optional point and exponent.
class Scanner {
 public:
  Scanner(const char* begin, const char* end) : begin_(begin), pos_(begin), end_(end) {}

  const char* pos() const { return pos_; }

  // Moves the cursor to `p`, which must lie within the buffer; the parallel
  // reader starts one cursor per share of the body this way.
  void seek(const char* p) { pos_ = p; }
  size_t bytesLeft() const { return static_cast<size_t>(end_ - pos_); }

  // The buffer ends in a NUL, which is neither space nor digit, so the
  // loops over spaces and digits stop at the end without a bounds test.
  void skipSpace() {
    while (isSpace(*pos_)) ++pos_;
  }

  // Moves past the next line feed, or to the end of the file.
  void skipLine() {
    const void* nl = std::memchr(pos_, '\n', static_cast<size_t>(end_ - pos_));
    pos_ = nl ? static_cast<const char*>(nl) + 1 : end_;
  }

  // Skips whitespace, then one word. Returns false when the file ends first.
  bool skipWord() {
    skipSpace();
    if (pos_ == end_) return false;
    while (pos_ != end_ && !isSpace(*pos_)) ++pos_;
    return true;
  }

  // Reads a header count: the leading int of the next word; whatever follows
  // it on the line is left for the caller to discard.
  Read countPrefix(int32_t& out) {
    skipSpace();
    if (pos_ == end_) return Read::kEnd;
    int64_t value = 0;
    const char* next = nullptr;
    const Read r = leadingInteger(value, next);
    if (r != Read::kOk) return r;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      return Read::kRange;
    }
    out = static_cast<int32_t>(value);
    pos_ = next;
    return Read::kOk;
  }

  // Reads a token of 1 to 18 plain digits at pos_; returns false, reading
  // nothing, for anything else.
  bool plainDigits(int64_t& out) {
    const char* s = pos_;
    uint64_t value = 0;
    int digits = 0;
    digitRun(s, value, digits);
    if (digits == 0 || digits > 18 || !tokenEndsAt(s)) return false;
    out = static_cast<int64_t>(value);
    pos_ = s;
    return true;
  }

  // Reads an integer; the common case of plain digits takes a short path.
  Read integer(int64_t& out) {
    skipSpace();
    if (plainDigits(out)) return Read::kOk;
    if (pos_ == end_) return Read::kEnd;
    const char* next = nullptr;
    const Read r = leadingInteger(out, next);
    if (r == Read::kOk && !tokenEndsAt(next)) return Read::kMalformed;
    if (r == Read::kOk) pos_ = next;
    return r;
  }

  // Also reads exactly "inf", "-inf" and "nan", the spellings writePLY uses
  // for coordinates that are not finite; no other non-decimal form.
  Read real(float& out) {
    skipSpace();
    if (pos_ == end_) return Read::kEnd;
    const char* p = signedStart();
    const bool negative = *p == '-';
    const char* first = negative ? p + 1 : p;
    if (first == end_ || !(isDigit(*first) || *first == '.')) {
      // from_chars would also take "infinity", "nan(...)" and "+inf".
      if (nonFinite("inf", std::numeric_limits<float>::infinity(), out) ||
          nonFinite("-inf", -std::numeric_limits<float>::infinity(), out) ||
          nonFinite("nan", std::numeric_limits<float>::quiet_NaN(), out)) {
        return Read::kOk;
      }
      return Read::kMalformed;
    }
    if (shortDecimal(first, negative, out)) return Read::kOk;
    const auto [next, ec] = std::from_chars(p, end_, out);
    if (ec == std::errc::result_out_of_range) {
      // Too small for a float rounds to zero, as a stream reads it; too
      // large is an error. strtod stops at the whitespace after the token
      // and the buffer is NUL-terminated, so it cannot run past the end.
      const double wide = std::strtod(p, nullptr);
      if (!(std::fabs(wide) < 1.0)) return Read::kRange;
      out = static_cast<float>(wide);
    } else if (ec != std::errc()) {
      return Read::kMalformed;
    }
    if (!tokenEndsAt(next)) return Read::kMalformed;
    pos_ = next;
    return Read::kOk;
  }

  // Reads a decimal number as a double, correctly rounded, as C++ streams
  // read one: the decimal forms real() takes, and no "inf" or "nan". A
  // value beyond the range of a double is kRange; one too small for it
  // rounds to zero.
  Read decimal(double& out) {
    skipSpace();
    if (pos_ == end_) return Read::kEnd;
    const char* p = signedStart();
    const bool negative = *p == '-';
    const char* first = negative ? p + 1 : p;
    if (first == end_ || !(isDigit(*first) || *first == '.')) return Read::kMalformed;
    if (shortDouble(first, negative, out)) return Read::kOk;
    const auto [next, ec] = std::from_chars(p, end_, out);
    if (ec == std::errc::result_out_of_range) {
      const double wide = std::strtod(p, nullptr);
      if (std::isinf(wide)) return Read::kRange;
      out = wide;
    } else if (ec != std::errc()) {
      return Read::kMalformed;
    }
    if (!tokenEndsAt(next)) return Read::kMalformed;
    pos_ = next;
    return Read::kOk;
  }

  // 1-based line number of `p`; the end of a file whose last line is
  // complete counts as that last line.
  long lineOf(const char* p) const {
    if (p == end_ && p != begin_ && p[-1] == '\n') --p;
    return 1 + static_cast<long>(std::count(begin_, p, '\n'));
  }

 private:
  // from_chars rejects a leading '+', which streams accept; skip it unless a
  // second sign follows.
  const char* signedStart() const {
    if (*pos_ == '+' && pos_ + 1 != end_ && pos_[1] != '-' && pos_[1] != '+') return pos_ + 1;
    return pos_;
  }

  // Moves `s` past the run of digits there, appending them to `value`
  // (value * 10^n + run) and adding their number n to `count`; more than 19
  // digits wrap, so callers check `count`. Eight digits at a time while
  // eight bytes remain: a byte is a digit when adding 0x46 leaves its top
  // bit clear and subtracting 0x30 does too; the lowest byte that fails is
  // found exactly, as carries only run upwards from it.
  void digitRun(const char*& s, uint64_t& value, int& count) const {
    static const uint64_t kPowers[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    while (end_ - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      const uint64_t nonDigit =
          ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
      const int n = nonDigit ? __builtin_ctzll(nonDigit) >> 3 : 8;
      if (n == 0) return;
      // Keep the n digits and pad them in front with '0' bytes.
      if (n < 8) w = (w << (64 - 8 * n)) | (0x3030303030303030ull >> (8 * n));
      value = value * kPowers[n] + eightDigits(w);
      count += n;
      s += n;
      if (n < 8) return;
    }
    for (; isDigit(*s); ++s, ++count) value = value * 10 + static_cast<unsigned>(*s - '0');
  }

  // The value of eight ASCII digits loaded little-endian (first digit in the
  // lowest byte).
  static uint32_t eightDigits(uint64_t w) {
    w -= 0x3030303030303030ull;
    w = (w * 10) + (w >> 8);  // pairs of digits
    w = (((w & 0x000000FF000000FFull) * 0x000F424000000064ull) +
         (((w >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >> 32;
    return static_cast<uint32_t>(w);
  }

  // Reads an optionally signed run of decimal digits at pos_, setting
  // `next` past it; out of range beyond 64-bit signed.
  Read leadingInteger(int64_t& out, const char*& next) const {
    const char* p = signedStart();
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* s = p;
    while (*s == '0') ++s;  // leading zeros do not count
    const char* significant = s;
    uint64_t value = 0;
    for (; isDigit(*s); ++s) value = value * 10 + static_cast<unsigned>(*s - '0');
    if (s == p) return Read::kMalformed;
    // 19 digits cannot overflow 64 bits; more are out of range anyway.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (s - significant > 19 || value > limit) return Read::kRange;
    out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    next = s;
    return Read::kOk;
  }

  // The common case of a coordinate, done exactly without from_chars: at
  // most 18 digits forming an integer m <= 2^24, with a decimal exponent k
  // of at most 10 either way. m and 10^|k| are then exact floats, and one
  // IEEE multiplication or division rounds m * 10^k correctly, as
  // from_chars would. Returns false, reading nothing, for anything else.
  bool shortDecimal(const char* s, bool negative, float& out) {
    static const float kPowers[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    uint64_t m = 0;
    int exponent = 0;
    if (!shortParts(s, uint64_t(1) << 24, 10, m, exponent)) return false;
    const float v = exponent < 0 ? static_cast<float>(m) / kPowers[-exponent]
                                 : static_cast<float>(m) * kPowers[exponent];
    out = negative ? -v : v;
    pos_ = s;
    return true;
  }

  // The unsigned decimal token at `s` (digits, an optional point and
  // digits, an optional exponent of 1 to 3 digits) as m * 10^exponent, with
  // `s` moved to the token's end. False, for the caller to take the long
  // way, unless the token ends there and has 1 to 18 digits, m <= `most`
  // and |exponent| <= `range`.
  bool shortParts(const char*& s, uint64_t most, int range, uint64_t& m, int& exponent) const {
    int digits = 0;
    digitRun(s, m, digits);
    if (*s == '.') {
      const int whole = digits;
      digitRun(++s, m, digits);
      exponent = whole - digits;
    }
    if (digits == 0 || digits > 18 || m > most) return false;
    if (*s == 'e' || *s == 'E') {
      ++s;
      const bool down = *s == '-';
      if (*s == '-' || *s == '+') ++s;
      int e = 0, eDigits = 0;
      for (; isDigit(*s) && eDigits < 4; ++s, ++eDigits) e = e * 10 + (*s - '0');
      if (eDigits == 0 || eDigits == 4) return false;
      exponent += down ? -e : e;
    }
    return tokenEndsAt(s) && exponent >= -range && exponent <= range;
  }

  // decimal()'s common case, exact by the same argument as shortDecimal:
  // an integer m < 2^53 of at most 18 digits and 10^|k| with |k| <= 22 are
  // exact doubles, so one multiplication or division rounds correctly.
  bool shortDouble(const char* s, bool negative, double& out) {
    static const double kPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    uint64_t m = 0;
    int exponent = 0;
    if (!shortParts(s, uint64_t(1) << 53, 22, m, exponent)) return false;
    const double v = exponent < 0 ? static_cast<double>(m) / kPowers[-exponent]
                                  : static_cast<double>(m) * kPowers[exponent];
    out = negative ? -v : v;
    pos_ = s;
    return true;
  }

  bool tokenEndsAt(const char* p) const { return p == end_ || isSpace(*p); }

  // Reads `word` as `value` when the next token is exactly that word.
  bool nonFinite(const char* word, float value, float& out) {
    const size_t n = std::strlen(word);
    if (bytesLeft() < n || std::memcmp(pos_, word, n) != 0 || !tokenEndsAt(pos_ + n)) return false;
    out = value;
    pos_ += n;
    return true;
  }

  const char* begin_;
  const char* pos_;
  const char* end_;
};

// The fields of face and edge records, read by the same rules wherever the
// body is parsed.

// Outcome of reading a field that must lie in a range.
enum class Field { kOk, kUnread, kNegative, kTooLarge };

// Reads a vertex position: an int that is not negative and below
// `vertexCount`. Plain digits take the short path. On kUnread, `why` says
// why no number was read; on kNegative and kTooLarge, `value` holds it.
inline Field vertexIndex(Scanner& in, uint64_t vertexCount, int64_t& value, Read& why) {
  in.skipSpace();
  if (!in.plainDigits(value)) {
    why = in.integer(value);
    if (why != Read::kOk) return Field::kUnread;
    if (value < 0) return Field::kNegative;
  }
  return static_cast<uint64_t>(value) < vertexCount ? Field::kOk : Field::kTooLarge;
}

// Reads a face's corner count: a 32-bit int that is not negative. On
// kUnread, `why` says why no count was read (a number beyond 32 bits is
// kRange); on kNegative, `value` holds it.
inline Field cornerCount(Scanner& in, int64_t& value, Read& why) {
  why = in.integer(value);
  if (why == Read::kOk &&
      (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())) {
    why = Read::kRange;
  }
  if (why != Read::kOk) return Field::kUnread;
  return value < 0 ? Field::kNegative : Field::kOk;
}

#endif  // FACETRIX_SCAN_H_

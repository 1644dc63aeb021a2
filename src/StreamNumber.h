// streamNumber reads one whitespace-separated decimal number from text in
// memory, correctly rounded to a double, the way a C++ stream reads a
// double in the "C" locale, except that the number must be the whole
// word. Shared by the OFF and STL readers, whose records are lines or
// words of such numbers.

#ifndef FACETRIX_STREAMNUMBER_H_
#define FACETRIX_STREAMNUMBER_H_

// The outcome of streamNumber.
enum class StreamRead { kOk, kNone, kRange };

// Skips whitespace from `p` (not beyond `end`), reads the word there as
// [+-] digits [. digits] [(e|E) [+-] digits] with at least one mantissa
// digit, and moves `p` past it. The word ends at whitespace or at `end`,
// whose byte must not continue a number (the file's closing NUL, a line
// feed, a '#'). kNone, leaving `p` at the word, when the word is not such a
// number ("3abc", "1.5.5", "1e", "nan"); kRange for a value beyond the range
// of a double; a value too small for one rounds to zero or a subnormal.
// Otherwise kOk, with the value in `out`.
StreamRead streamNumber(const char*& p, const char* end, double& out);

#endif  // FACETRIX_STREAMNUMBER_H_

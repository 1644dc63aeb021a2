#include "StreamNumber.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Scan.h"

namespace {

// The "C" locale, for strtod_l: numbers are read in it whatever the
// process's locale is. Null when it cannot be made.
locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

StreamRead streamNumber(const char*& p, const char* end, double& out) {
  while (p != end && isSpace(*p)) ++p;
  const char* const start = p;
  const char* q = p;
  const bool negative = *q == '-';
  if (*q == '+' || *q == '-') ++q;
  // The digits as an integer while it is exact (19 digits fit 64 bits),
  // and the power of ten that scales it.
  uint64_t m = 0;
  int digits = 0;
  int64_t scale = 0;
  const char* run = q;
  for (; isDigit(*q); ++q, ++digits) m = m * 10 + static_cast<unsigned>(*q - '0');
  bool mantissa = q != run;
  if (*q == '.') {
    run = ++q;
    for (; isDigit(*q); ++q, ++digits) m = m * 10 + static_cast<unsigned>(*q - '0');
    scale = run - q;
    mantissa = mantissa || q != run;
  }
  if (!mantissa) return StreamRead::kNone;
  if (*q == 'e' || *q == 'E') {
    ++q;
    const bool down = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    int64_t e = 0;
    run = q;
    for (; isDigit(*q); ++q) {
      if (e < 1000000) e = e * 10 + (*q - '0');
    }
    if (q == run) return StreamRead::kNone;
    scale += down ? -e : e;
  }
  // The number must be the whole word: "3abc" or "1.5.5" is no number.
  if (q != end && !isSpace(*q)) return StreamRead::kNone;
  p = q;
  // An integer below 2^53 and a power of ten up to 10^22 are exact doubles,
  // so one multiplication or division rounds the value correctly.
  static const double kPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (digits <= 19 && (m == 0 || (m <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22))) {
    const double v = m == 0      ? 0.0
                     : scale < 0 ? static_cast<double>(m) / kPowers[-scale]
                                 : static_cast<double>(m) * kPowers[scale];
    out = negative ? -v : v;
    return StreamRead::kOk;
  }
  // The rest as the stream does it: strtod in the "C" locale on the run.
  const std::string text(start, q);
  const locale_t c = cLocale();
  const double v = c ? strtod_l(text.c_str(), nullptr, c) : std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return StreamRead::kRange;
  out = v;
  return StreamRead::kOk;
}


#include "Visibility.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Clusters.h"
#include "InParallel.h"

namespace {

std::atomic<bool> gSkipping{true};
std::atomic<bool> gAlwaysHidePoints{false};
std::atomic<bool> gColourSharing{true};
std::atomic<size_t> gFacesPerFlush{0};
std::atomic<bool> gKeepContext{false};
std::atomic<bool> gWideArithmetic{true};
std::atomic<int> gRenderThreads{0};
std::atomic<int> gRendersRunning{0};
std::atomic<size_t> gSettledPixels{0};

// Reading the depth buffer back costs the library a few nanoseconds a pixel
// (it writes out every part of the buffer that no primitive touched);
// each point it hides saves the library a few tens of nanoseconds. On the
// 3.3-million-face torus (1.65 million candidates, about half of them
// hidden) reading pays at 1280 x 960 and 2560 x 1920 and costs more than it
// saves at 4096 x 4096 and 6000 x 4000; a cube's ten corners never pay
// for it. So the depth buffer is read when there is a candidate point for
// every 4 pixels or fewer.
constexpr size_t kPixelsPerCandidate = 4;

// Fewer vertices or faces than this a thread are not worth a thread.
constexpr size_t kLeastPerThread = size_t(1) << 15;

// Parts a thread takes of a loop, for more than one thread: the threads
// take them in turn as they finish, so that a part of little work (faces
// of clusters left out, vertices hidden) leaves its thread free for the next.
constexpr size_t kPartsPerThread = 8;

// Splits n items into parts of at least kLeastPerThread items (all but the
// last a multiple of `align`) for up to `threads` threads: how many parts,
// and the items a part. For one thread, one part.
size_t partsOf(size_t n, int threads, size_t align, size_t* perPart) {
  size_t parts = n / kLeastPerThread;
  if (threads < 1) threads = 1;
  const size_t most = threads > 1 ? size_t(threads) * kPartsPerThread : 1;
  if (parts > most) parts = most;
  if (parts < 1) parts = 1;
  size_t each = (n + parts - 1) / parts;
  each = (each + align - 1) / align * align;
  *perPart = each == 0 ? align : each;
  return (n + *perPart - 1) / *perPart;
}

// The library transforms a vertex by its single-precision matrix in single
// precision: each clip coordinate is off by a few units in the last place
// of the sum of its terms' magnitudes. 2^-18 is 64 such units.
constexpr double kRelative = 1.0 / (1 << 18);

// A clip coordinate is a four-term dot product, which single precision
// evaluates to within 4 units of 2^-24 of the sum of the terms' magnitudes,
// in any order of summation; twice that bounds the error that a safe
// vertex's window position inherits from it.
constexpr double kPosition = 8.0 / (1 << 24);

// Largest error allowed in a safe vertex's window position from the
// library's clip coordinates: 1/512 pixel.
constexpr double kSafeError = 1.0 / 512;

// The margin, in pixels, by which a safe corner's window position is taken
// to be uncertain, for a viewport whose larger side is `extent` pixels. It
// covers kSafeError; the rasteriser's snapping to its 1/256-pixel grid
// (1/256, whether it rounds or truncates); and, each below
// 2^-22 * extent, the library's perspective division and viewport transform
// in single precision and storing the position as a float, taken as
// 2^-20 * extent in all. That is 0.0061 pixel for 1280 x 960 and 0.021 for
// the largest viewport, 16384.
double positionMargin(int32_t extent) { return 1.0 / 256 + kSafeError + std::ldexp(double(extent), -20); }

// Faces whose widened bounding box holds at most this many pixel centres
// have each centre tested against their triangles.
constexpr int64_t kFewCentres = 4;

// Terms beyond this would overflow or lose all precision in single precision.
constexpr double kHuge = 1e30;

// Outside bits for the six planes, lowest first: -x, +x, -y, +y, near, far.
// `kx` and `ky` widen the x and y planes (0 for faces).
inline uint32_t outside(const double c[4], const double a[4], double kx, double ky) {
  const double X = c[0], Y = c[1], Z = c[2], W = c[3];
  const double ex = kRelative * (a[0] + (1 + kx) * a[3]);
  const double ey = kRelative * (a[1] + (1 + ky) * a[3]);
  const double ez = kRelative * (a[2] + a[3]);
  uint32_t bits = 0;
  bits |= uint32_t(X < -(1 + kx) * W - ex) << 0;
  bits |= uint32_t(X > (1 + kx) * W + ex) << 1;
  bits |= uint32_t(Y < -(1 + ky) * W - ey) << 2;
  bits |= uint32_t(Y > (1 + ky) * W + ey) << 3;
  bits |= uint32_t(Z < -W - ez) << 4;
  bits |= uint32_t(Z > W + ez) << 5;
  return bits;
}

// The clip coordinates c of `vertex` by the matrix m (row r, column c, as
// the library holds it) and the sums a of their terms' magnitudes, each
// row's four terms summed pairwise in this order: project() and
// hidePoints() get the very same values. False when a sum is not below
// kHuge (NaN and infinities included).
inline bool clipCoordinates(const double m[4][4], const CVertex& vertex, double c[4], double a[4]) {
#if defined(__SSE2__)
  // Two rows at a time, with the same operations in the same order: the
  // very values of the loop below.
  const __m128d x = _mm_set1_pd(vertex.x), y = _mm_set1_pd(vertex.y), z = _mm_set1_pd(vertex.z);
  const __m128d sign = _mm_set1_pd(-0.0);
  bool finite = true;
  for (int r = 0; r < 4; r += 2) {
    const __m128d t0 = _mm_mul_pd(_mm_set_pd(m[r + 1][0], m[r][0]), x);
    const __m128d t1 = _mm_mul_pd(_mm_set_pd(m[r + 1][1], m[r][1]), y);
    const __m128d t2 = _mm_mul_pd(_mm_set_pd(m[r + 1][2], m[r][2]), z);
    const __m128d t3 = _mm_set_pd(m[r + 1][3], m[r][3]);
    const __m128d sum = _mm_add_pd(_mm_add_pd(t0, t1), _mm_add_pd(t2, t3));
    const __m128d magnitude = _mm_add_pd(_mm_add_pd(_mm_andnot_pd(sign, t0), _mm_andnot_pd(sign, t1)),
                                         _mm_add_pd(_mm_andnot_pd(sign, t2), _mm_andnot_pd(sign, t3)));
    _mm_storeu_pd(c + r, sum);
    _mm_storeu_pd(a + r, magnitude);
    finite &= _mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(kHuge))) == 3;
  }
  return finite;
#else
  const double v[3] = {vertex.x, vertex.y, vertex.z};
  bool finite = true;
  for (int r = 0; r < 4; ++r) {
    const double t0 = m[r][0] * v[0], t1 = m[r][1] * v[1], t2 = m[r][2] * v[2], t3 = m[r][3];
    c[r] = (t0 + t1) + (t2 + t3);
    a[r] = (std::fabs(t0) + std::fabs(t1)) + (std::fabs(t2) + std::fabs(t3));
    finite &= a[r] < kHuge;
  }
  return finite;
#endif
}

// The 24-bit depth buffer's largest value, as a double.
constexpr double kDepthUnits = double((1u << 24) - 1);

// The depth values the library can give the point of a safe vertex with
// clip coordinates c (and term magnitudes a), widened by two units each
// way: at least *lowest and at most *highest, in depth buffer units. A safe
// vertex lies inside the clip volume, so W is well above its error.
inline void pointDepthRange(const double c[4], const double a[4], double* lowest, double* highest) {
  const double Z = c[2], W = c[3], eW = kRelative * a[3];
  const double ndcZ = Z / W;
  const double error = 0.5 * (kRelative * a[2] + std::fabs(ndcZ) * eW) / (W - eW) + std::ldexp(1.0, -20);
  *lowest = std::floor((0.5 * ndcZ + 0.5 - error) * kDepthUnits) - 2.0;
  *highest = std::ceil((0.5 * ndcZ + 0.5 + error) * kDepthUnits) + 2.0;
}

// Whether a sample of the words of a depth buffer copy of `pixels` values
// shows another layout than 24 bits in the low bits of each word: that
// sets high bits in nearly every word, the cleared value 1.0 included.
bool otherDepthLayout(const uint32_t* depth, size_t pixels) {
  const size_t stride = pixels / 4096 + 1;
  for (size_t p = 0; p < pixels; p += stride) {
    if (depth[p] >> 24) return true;
  }
  return false;
}

// The window position of a safe vertex from its clip coordinates, for a
// viewport of half-sizes halfW x halfH.
inline void windowPosition(const double c[4], double halfW, double halfH, float* x, float* y) {
  const double inverse = 1.0 / c[3];
  *x = static_cast<float>((c[0] * inverse + 1.0) * halfW);
  *y = static_cast<float>((c[1] * inverse + 1.0) * halfH);
}

// A safe vertex's point as the library draws it, projected as project()
// projects it: its window position (x, y) and the depth range
// pointDepthRange() gives it.
inline void projectPoint(const double m[4][4], const CVertex& vertex, double halfW, double halfH, float* x,
                         float* y, double* lowest, double* highest) {
  double c[4], a[4];
  clipCoordinates(m, vertex, c, a);
  pointDepthRange(c, a, lowest, highest);
  windowPosition(c, halfW, halfH, x, y);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256d magnitude4(__m256d v) {
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}

// clipCoordinates() of four vertices (x, y, z), one lane each, with the
// same operations in the same order; the caller tests the sums a.
__attribute__((target("avx2"))) inline void clipCoordinates4(const double m[4][4], __m256d x, __m256d y, __m256d z,
                                                             __m256d c[4], __m256d a[4]) {
  for (int r = 0; r < 4; ++r) {
    const __m256d t0 = _mm256_mul_pd(_mm256_set1_pd(m[r][0]), x);
    const __m256d t1 = _mm256_mul_pd(_mm256_set1_pd(m[r][1]), y);
    const __m256d t2 = _mm256_mul_pd(_mm256_set1_pd(m[r][2]), z);
    const __m256d t3 = _mm256_set1_pd(m[r][3]);
    c[r] = _mm256_add_pd(_mm256_add_pd(t0, t1), _mm256_add_pd(t2, t3));
    a[r] = _mm256_add_pd(_mm256_add_pd(magnitude4(t0), magnitude4(t1)), _mm256_add_pd(magnitude4(t2), magnitude4(t3)));
  }
}
#endif

// Four points at once, as projectPoint() projects each: the same
// operations on the same values in the same order, one lane a point, and
// none fused, so that every result is projectPoint()'s to the bit. Only
// where the processor has AVX2 (see wideProjection()).
#if defined(__x86_64__)
__attribute__((target("avx2"))) void projectPoints4(const double m[4][4], const CVertex* const vertex[4],
                                                    double halfW, double halfH, float x[4], float y[4],
                                                    double lowest[4], double highest[4]) {
  __m256d c[4], a[4];
  clipCoordinates4(m, _mm256_setr_pd(vertex[0]->x, vertex[1]->x, vertex[2]->x, vertex[3]->x),
                   _mm256_setr_pd(vertex[0]->y, vertex[1]->y, vertex[2]->y, vertex[3]->y),
                   _mm256_setr_pd(vertex[0]->z, vertex[1]->z, vertex[2]->z, vertex[3]->z), c, a);
  // pointDepthRange()
  const __m256d half = _mm256_set1_pd(0.5), units = _mm256_set1_pd(kDepthUnits), two = _mm256_set1_pd(2.0);
  const __m256d W = c[3], eW = _mm256_mul_pd(_mm256_set1_pd(kRelative), a[3]);
  const __m256d ndcZ = _mm256_div_pd(c[2], W);
  const __m256d spread = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kRelative), a[2]),
                                       _mm256_mul_pd(magnitude4(ndcZ), eW));
  const __m256d error = _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(half, spread), _mm256_sub_pd(W, eW)),
                                      _mm256_set1_pd(std::ldexp(1.0, -20)));
  const __m256d middle = _mm256_add_pd(_mm256_mul_pd(half, ndcZ), half);
  _mm256_storeu_pd(lowest, _mm256_sub_pd(_mm256_floor_pd(_mm256_mul_pd(_mm256_sub_pd(middle, error), units)), two));
  _mm256_storeu_pd(highest, _mm256_add_pd(_mm256_ceil_pd(_mm256_mul_pd(_mm256_add_pd(middle, error), units)), two));
  // windowPosition()
  const __m256d one = _mm256_set1_pd(1.0), inverse = _mm256_div_pd(one, W);
  const __m256d wx = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(c[0], inverse), one), _mm256_set1_pd(halfW));
  const __m256d wy = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(c[1], inverse), one), _mm256_set1_pd(halfH));
  _mm_storeu_ps(x, _mm256_cvtpd_ps(wx));
  _mm_storeu_ps(y, _mm256_cvtpd_ps(wy));
}

// For the four vertices at `vertex`, as project() tests each that is
// finite, inside the clip volume by the margin and with a window position
// within kSafeError: the same operations on the same values in the same
// order, one lane a vertex. Returns a bit for each vertex that passes, with
// its window position in x and y; the others are left to project()'s own
// loop.
__attribute__((target("avx2"))) unsigned projectSafe4(const double m[4][4], const CVertex* vertex, double halfW,
                                                      double halfH, float x[4], float y[4]) {
  __m256d c[4], a[4];
  clipCoordinates4(m, _mm256_setr_pd(vertex[0].x, vertex[1].x, vertex[2].x, vertex[3].x),
                   _mm256_setr_pd(vertex[0].y, vertex[1].y, vertex[2].y, vertex[3].y),
                   _mm256_setr_pd(vertex[0].z, vertex[1].z, vertex[2].z, vertex[3].z), c, a);
  const __m256d relative = _mm256_set1_pd(kRelative);
  __m256d finite = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  for (int r = 0; r < 4; ++r) finite = _mm256_and_pd(finite, _mm256_cmp_pd(a[r], _mm256_set1_pd(kHuge), _CMP_LT_OQ));
  const __m256d W = c[3], eW = _mm256_mul_pd(relative, a[3]);
  const __m256d ex = _mm256_mul_pd(relative, _mm256_add_pd(a[0], a[3]));
  const __m256d ey = _mm256_mul_pd(relative, _mm256_add_pd(a[1], a[3]));
  const __m256d ez = _mm256_mul_pd(relative, _mm256_add_pd(a[2], a[3]));
  __m256d pass = _mm256_and_pd(finite, _mm256_cmp_pd(W, eW, _CMP_GT_OQ));
  pass = _mm256_and_pd(pass, _mm256_cmp_pd(_mm256_add_pd(c[0], W), ex, _CMP_GT_OQ));
  pass = _mm256_and_pd(pass, _mm256_cmp_pd(_mm256_sub_pd(W, c[0]), ex, _CMP_GT_OQ));
  pass = _mm256_and_pd(pass, _mm256_cmp_pd(_mm256_add_pd(c[1], W), ey, _CMP_GT_OQ));
  pass = _mm256_and_pd(pass, _mm256_cmp_pd(_mm256_sub_pd(W, c[1]), ey, _CMP_GT_OQ));
  pass = _mm256_and_pd(pass, _mm256_cmp_pd(_mm256_add_pd(c[2], W), ez, _CMP_GT_OQ));
  pass = _mm256_and_pd(pass, _mm256_cmp_pd(_mm256_sub_pd(W, c[2]), ez, _CMP_GT_OQ));
  const __m256d one = _mm256_set1_pd(1.0), inverse = _mm256_div_pd(one, W);
  const __m256d ndcX = _mm256_mul_pd(c[0], inverse), ndcY = _mm256_mul_pd(c[1], inverse);
  const __m256d bound = _mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(kSafeError), _mm256_sub_pd(W, eW)),
                                      _mm256_set1_pd(kPosition));
  const __m256d hw = _mm256_set1_pd(halfW), hh = _mm256_set1_pd(halfH);
  const __m256d spreadX = _mm256_mul_pd(_mm256_add_pd(a[0], _mm256_mul_pd(magnitude4(ndcX), a[3])), hw);
  const __m256d spreadY = _mm256_mul_pd(_mm256_add_pd(a[1], _mm256_mul_pd(magnitude4(ndcY), a[3])), hh);
  pass = _mm256_and_pd(pass, _mm256_cmp_pd(spreadX, bound, _CMP_LE_OQ));
  pass = _mm256_and_pd(pass, _mm256_cmp_pd(spreadY, bound, _CMP_LE_OQ));
  _mm_storeu_ps(x, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(ndcX, one), hw)));
  _mm_storeu_ps(y, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(ndcY, one), hh)));
  return unsigned(_mm256_movemask_pd(pass));
}

// pixelCentres() of four intervals [lo, hi] with margin m: the first and
// last centre of each, clamped to centres low .. extent - 1 (none where
// first > last).
__attribute__((target("avx2"))) inline void pixelCentres4(__m128 lo, __m128 hi, __m256d m, int32_t extent,
                                                          __m128i* first, __m128i* last, int32_t low = 0) {
  const __m256d half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
  const __m256d from = _mm256_sub_pd(_mm256_sub_pd(_mm256_cvtps_pd(lo), m), half);
  const __m256d to = _mm256_sub_pd(_mm256_add_pd(_mm256_cvtps_pd(hi), m), half);
  const __m128i f = _mm256_cvttpd_epi32(from), t = _mm256_cvttpd_epi32(to);
  // first = f + (from > f), last = t - (to < t)
  const __m128i up = _mm256_cvtpd_epi32(_mm256_and_pd(_mm256_cmp_pd(from, _mm256_cvtepi32_pd(f), _CMP_GT_OQ), one));
  const __m128i down = _mm256_cvtpd_epi32(_mm256_and_pd(_mm256_cmp_pd(to, _mm256_cvtepi32_pd(t), _CMP_LT_OQ), one));
  *first = _mm_max_epi32(_mm_add_epi32(f, up), _mm_set1_epi32(low));
  *last = _mm_min_epi32(_mm_sub_epi32(t, down), _mm_set1_epi32(extent - 1));
}

// The pixel centres within `reach` of four points (x, y), as hidePoints()
// finds them with pixelCentres(): a bit for each point that has some, in
// columns c0..c1 and rows r0..r1.
__attribute__((target("avx2"))) unsigned pointCentres4(const float x[4], const float y[4], double reach,
                                                       int32_t width, int32_t height, int32_t c0[4], int32_t c1[4],
                                                       int32_t r0[4], int32_t r1[4]) {
  const __m128 px = _mm_loadu_ps(x), py = _mm_loadu_ps(y);
  const __m256d m = _mm256_set1_pd(reach);
  __m128i first, last, top, bottom;
  pixelCentres4(px, px, m, width, &first, &last);
  pixelCentres4(py, py, m, height, &top, &bottom);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c0), first);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c1), last);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r0), top);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r1), bottom);
  const __m128i none = _mm_or_si128(_mm_cmpgt_epi32(first, last), _mm_cmpgt_epi32(top, bottom));
  return ~unsigned(_mm_movemask_ps(_mm_castsi128_ps(none))) & 0xFu;
}

bool processorHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Whether projectPoints4() may be used.
bool wideProjection() {
#if defined(__x86_64__)
  return gWideArithmetic.load(std::memory_order_relaxed) && processorHasAvx2();
#else
  return false;
#endif
}

// Projects n <= 4 points, as projectPoint() does each.
inline void projectPoints(const double m[4][4], const CVertex* const vertex[4], size_t n, bool wide, double halfW,
                          double halfH, float x[4], float y[4], double lowest[4], double highest[4]) {
#if defined(__x86_64__)
  if (wide && n == 4) {
    projectPoints4(m, vertex, halfW, halfH, x, y, lowest, highest);
    return;
  }
#endif
  (void)wide;
  for (size_t i = 0; i < n; ++i) projectPoint(m, *vertex[i], halfW, halfH, &x[i], &y[i], &lowest[i], &highest[i]);
}

// Widening of the x and y planes, in normalised device units, by the line
// width or point size `size` (at least 1, the library's default for a value
// it refuses) and two pixels more, for a viewport `extent` pixels across:
// no part of a wide line or point reaches further from its centre line or
// centre.
double widen(int32_t size, int32_t extent) {
  const double pixels = (size > 1 ? double(size) : 1.0) + 2.0;
  return 2.0 * pixels / extent;
}

// The pixel centres i + 0.5, low <= i < extent, within m of [lo, hi]:
// false when there are none, else the first and last i.
// Safe positions lie within the viewport, so the bounds are small numbers
// and rounding through int32_t is exact.
bool pixelCentres(double lo, double hi, double m, int32_t extent, int32_t& first, int32_t& last, int32_t low = 0) {
  const double from = lo - m - 0.5, to = hi + m - 0.5;
  const int32_t f = int32_t(from), t = int32_t(to);
  first = f + (from > f);  // ceil
  last = t - (to < t);     // floor
  if (first < low) first = low;
  if (last > extent - 1) last = extent - 1;
  return first <= last;
}

// pointCentres4() for n <= 4 points, one by one where it cannot be used.
inline unsigned pointCentres(const float x[4], const float y[4], size_t n, bool wide, double reach, int32_t width,
                             int32_t height, int32_t c0[4], int32_t c1[4], int32_t r0[4], int32_t r1[4]) {
#if defined(__x86_64__)
  if (wide && n == 4) return pointCentres4(x, y, reach, width, height, c0, c1, r0, r1);
#endif
  (void)wide;
  unsigned some = 0;
  for (size_t i = 0; i < n; ++i) {
    some |= unsigned(pixelCentres(x[i], x[i], reach, width, c0[i], c1[i]) &&
                     pixelCentres(y[i], y[i], reach, height, r0[i], r1[i]))
            << i;
  }
  return some;
}

// The sign of triangle abc's winding in window coordinates (y upward):
// 1 when counter-clockwise (front), -1 when clockwise (back) by more than
// moving each corner by up to m in x and y could turn, 0 when
// uncertain. That moving changes the cross product of d1 = b - a and
// d2 = c - a by at most 2m(|d1|_1 + |d2|_1) + 8m^2; the last term allows
// for the library's own single-precision cross product.
int winding(const CScreenVertex& a, const CScreenVertex& b, const CScreenVertex& c, double m) {
  const double d1x = double(b.x) - a.x, d1y = double(b.y) - a.y;
  const double d2x = double(c.x) - a.x, d2y = double(c.y) - a.y;
  const double p = d1x * d2y, q = d1y * d2x;
  const double slack = 2 * m * (std::fabs(d1x) + std::fabs(d1y) + std::fabs(d2x) + std::fabs(d2y)) + 8 * m * m +
                       kRelative * (std::fabs(p) + std::fabs(q));
  const double cross = p - q;
  return cross > slack ? 1 : cross < -slack ? -1 : 0;
}

// Whether points lie on the outer side of the edge from a to b of a
// counter-clockwise triangle, by more than moving a and b by up to m in x
// and y could change: the edge function e = cross(b - a, p - a) then
// moves by at most 2m(|p - a|_1) + m(|b - a|_1) + 4m^2, plus the library's
// rounding. What does not depend on the point is worked out once.
class CEdgeTest {
 public:
  CEdgeTest(const CScreenVertex& a, const CScreenVertex& b, double m)
      : ax_(a.x), ay_(a.y), ux_(double(b.x) - a.x), uy_(double(b.y) - a.y), twoM_(2 * m),
        edge_(m * (std::fabs(ux_) + std::fabs(uy_))), square_(4 * m * m) {}

  // For the point (px, py).
  bool beyond(double px, double py) const {
    const double wx = px - ax_, wy = py - ay_;
    const double p = ux_ * wy, q = uy_ * wx;
    const double slack =
        twoM_ * (std::fabs(wx) + std::fabs(wy)) + edge_ + square_ + kRelative * (std::fabs(p) + std::fabs(q));
    return p - q < -slack;
  }

 private:
  double ax_, ay_, ux_, uy_, twoM_, edge_, square_;
};

// A drawn safe point's record for CVisibility::settlePoints(), two words.
// A point of size 1 covers the pixel centre within half a pixel of its
// window position (x, y). It lands on one pixel for certain when that
// centre lies within half a pixel less the margin, and no other centre
// within half a pixel and the margin. Word 0 is that pixel (row from the
// bottom times the width, plus the column); for a point that may land
// elsewhere, the pixel of the first centre within half a pixel and the
// margin, with bit 30 set when the next column's may be covered too (and
// when that first centre may not be), and bit 31 the next row's;
// kLandingNowhere when there is none. Word 1 is the lowest depth the
// library can give the point (at least 0, 24 bits) and the span to the
// highest in the top byte (255: unknown, never in front of anything).
constexpr uint32_t kLandingNowhere = 0xFFFFFFFFu;
constexpr size_t kLandingPixels = size_t(1) << 30;
constexpr uint32_t kUnknownSpan = 255;

// The record of a point whose centres within half a pixel and the margin
// are columns c0..c1 and rows r0..r1 (pixelCentres() found some).
inline void landingRecordAt(uint32_t* record, float x, float y, int32_t c0, int32_t c1, int32_t r0, int32_t r1,
                            double lowest, double highest, double margin, int32_t width, int32_t height) {
  int32_t i0, i1, s0, s1;
  const bool certain = c0 == c1 && r0 == r1 && pixelCentres(x, x, 0.5 - margin, width, i0, i1) &&
                       pixelCentres(y, y, 0.5 - margin, height, s0, s1) && i0 == c0 && i1 == c0 && s0 == r0 &&
                       s1 == r0;
  const double low = lowest > 0 ? lowest : 0;
  const uint32_t lo = low < kDepthUnits ? uint32_t(low) : uint32_t(kDepthUnits);
  const double span = highest - double(lo);
  const uint32_t spanBits = span < double(kUnknownSpan) ? uint32_t(span) : kUnknownSpan;
  const bool single = c0 == c1 && r0 == r1;
  record[0] = uint32_t(size_t(r0) * size_t(width) + size_t(c0)) | uint32_t(c1 > c0 || (single && !certain)) << 30 |
              uint32_t(r1 > r0) << 31;
  record[1] = lo | spanBits << 24;
}

inline void landingRecord(uint32_t* record, float x, float y, double lowest, double highest, double margin,
                          int32_t width, int32_t height) {
  int32_t c0, c1, r0, r1;
  if (!pixelCentres(x, x, 0.5 + margin, width, c0, c1) || !pixelCentres(y, y, 0.5 + margin, height, r0, r1)) {
    record[0] = kLandingNowhere;
    record[1] = 0;
    return;
  }
  landingRecordAt(record, x, y, c0, c1, r0, r1, lowest, highest, margin, width, height);
}

// A record read back. `highest` is beyond every depth when unknown.
struct CLanding {
  uint32_t pixel;  // kLandingNowhere, or the first pixel
  int32_t wider, taller;
  bool certain;
  uint32_t lowest;
  uint64_t highest;
};

inline CLanding landing(const uint32_t* record) {
  CLanding at;
  if (record[0] == kLandingNowhere) {
    at.pixel = kLandingNowhere;
    return at;
  }
  at.pixel = record[0] & (uint32_t(kLandingPixels) - 1);
  at.wider = int32_t(record[0] >> 30 & 1);
  at.taller = int32_t(record[0] >> 31);
  at.certain = (record[0] >> 30) == 0;
  at.lowest = record[1] & 0xFFFFFFu;
  const uint32_t span = record[1] >> 24;
  at.highest = span == kUnknownSpan ? uint64_t(1) << 32 : uint64_t(at.lowest) + span;
  return at;
}

}  // namespace

void setPrimitiveSkipping(bool on) { gSkipping.store(on, std::memory_order_relaxed); }

void setWideArithmetic(bool on) { gWideArithmetic.store(on, std::memory_order_relaxed); }

void setAlwaysHidePoints(bool on) { gAlwaysHidePoints.store(on, std::memory_order_relaxed); }

void setColourBufferSharing(bool on) { gColourSharing.store(on, std::memory_order_relaxed); }

bool colourBufferSharing() { return gColourSharing.load(std::memory_order_relaxed); }

size_t settledPixels() { return gSettledPixels.load(std::memory_order_relaxed); }

bool hidingPointsPays(size_t candidates, size_t pixels) {
  return gAlwaysHidePoints.load(std::memory_order_relaxed) ||
         uint64_t(candidates) * kPixelsPerCandidate >= uint64_t(pixels);
}

bool primitiveSkipping() { return gSkipping.load(std::memory_order_relaxed); }

void setFacesPerFlush(size_t faces) { gFacesPerFlush.store(faces, std::memory_order_relaxed); }

size_t facesPerFlush() { return gFacesPerFlush.load(std::memory_order_relaxed); }

void setKeepContext(bool on) { gKeepContext.store(on, std::memory_order_relaxed); }

bool keepContext() { return gKeepContext.load(std::memory_order_relaxed); }

namespace {
// The first row in the high half, the count in the low half, so that a
// render reads both at once.
std::atomic<uint64_t> gRows{0};
}  // namespace

void setRenderRows(int32_t first, int32_t count) {
  const uint64_t both = count > 0 ? uint64_t(uint32_t(first)) << 32 | uint32_t(count) : 0;
  gRows.store(both, std::memory_order_relaxed);
}

void renderRows(int32_t* first, int32_t* count) {
  const uint64_t both = gRows.load(std::memory_order_relaxed);
  *first = int32_t(uint32_t(both >> 32));
  *count = int32_t(uint32_t(both));
}

void setRenderThreads(int threads) { gRenderThreads.store(threads > 0 ? threads : 0, std::memory_order_relaxed); }

CRenderThreads::CRenderThreads() {
  const int running = gRendersRunning.fetch_add(1, std::memory_order_relaxed) + 1;
  const int fixed = gRenderThreads.load(std::memory_order_relaxed);
  threads = fixed > 0 ? fixed : coresAvailable() / running;
  if (threads < 1) threads = 1;
}

CRenderThreads::~CRenderThreads() { gRendersRunning.fetch_sub(1, std::memory_order_relaxed); }

bool CVisibility::project(const CMesh& mesh, const double M[16], int32_t width, int32_t height,
                          int32_t lineWidth, int32_t pointSize) {
  double m[4][4];
  if (!libraryMatrix(M, m)) return false;
  const size_t count = mesh.vertices.size();
  if (screen == nullptr || screenCapacity < count) {
    screen = nullptr;
    screenCapacity = 0;
    ownedScreen.reset(new (std::nothrow) CScreenVertex[count == 0 ? 1 : count]);
    if (!ownedScreen) return false;
    screen = ownedScreen.get();
    screenCapacity = count == 0 ? 1 : count;
  }

  const double lx = widen(lineWidth, width), ly = widen(lineWidth, height);
  const double px = widen(pointSize, width), py = widen(pointSize, height);
  const double halfW = 0.5 * width, halfH = 0.5 * height;

  const CVertex* vertices = mesh.vertices.data();
  CScreenVertex* out = screen;
  // Only edges read the edge bits.
  const bool edges = !mesh.edges.empty();
  // Returns how many of its vertices may be points that hidePoints() hides.
  // Whether vertex k takes its cluster's bits.
  auto fromCluster = [&](size_t k) {
    if (vertexCluster == nullptr) return false;
    const uint32_t c = vertexCluster[k];
    return c != CClusters::kNoCluster && clusterFlags[c] != 0;
  };
  // Vertex k's record; returns whether it is safe.
  auto projectOne = [&](size_t k) {
    if (fromCluster(k)) {
      out[k] = CScreenVertex::unsafe(clusterFlags[vertexCluster[k]]);
      return false;
    }
    double c[4], a[4];
    const bool finite = clipCoordinates(m, vertices[k], c, a);
    CScreenVertex& s = out[k];
    if (!finite) {
      s = CScreenVertex::unsafe(0);
      return false;
    }
    const double W = c[3], eW = kRelative * a[3];
    // Inside the clip volume by the margin, a vertex is beyond none of the
    // planes, widened or not (widening only moves them out), so only the
    // others need the tests of each plane. Most vertices of a view are
    // inside, and the tests are made without branches.
    const double ex = kRelative * (a[0] + a[3]), ey = kRelative * (a[1] + a[3]), ez = kRelative * (a[2] + a[3]);
    const bool inside = (W > eW) & (c[0] + W > ex) & (W - c[0] > ex) & (c[1] + W > ey) & (W - c[1] > ey) &
                        (c[2] + W > ez) & (W - c[2] > ez);
    if (!inside) {
      uint32_t bits = outside(c, a, 0, 0);
      if (W > eW) {  // in front of the camera: a wide line or point lies near its projection
        if (edges) bits |= outside(c, a, lx, ly) << 6;
        bits |= outside(c, a, px, py) << 12;
      }
      s = CScreenVertex::unsafe(bits);
      return false;
    }
    const double inverse = 1.0 / W;
    const double ndcX = c[0] * inverse, ndcY = c[1] * inverse;
    // The window position's error, kPosition (a_x + |ndc_x| a_w) / (W - eW)
    // times half the viewport, at most kSafeError.
    const double bound = kSafeError * (W - eW) / kPosition;
    if (!((a[0] + std::fabs(ndcX) * a[3]) * halfW <= bound && (a[1] + std::fabs(ndcY) * a[3]) * halfH <= bound)) {
      s = CScreenVertex::unsafe(0);
      return false;
    }
    float x, y;
    windowPosition(c, halfW, halfH, &x, &y);
    s = CScreenVertex::safe(x, y);
    return true;
  };
  // Where the processor has AVX2, four vertices at a time whose clusters
  // give them no bits: those that pass the tests get their positions at
  // once, the others go through projectOne().
  const bool wide = wideProjection();
  (void)wide;
  auto projectRange = [&](size_t begin, size_t end) {
    size_t candidates = 0;
    size_t k = begin;
#if defined(__x86_64__)
    for (; wide && k + 4 <= end; k += 4) {
      if (fromCluster(k) || fromCluster(k + 1) || fromCluster(k + 2) || fromCluster(k + 3)) {
        for (size_t i = k; i < k + 4; ++i) candidates += projectOne(i);
        continue;
      }
      float x[4], y[4];
      const unsigned pass = projectSafe4(m, vertices + k, halfW, halfH, x, y);
      for (size_t i = 0; i < 4; ++i) {
        if ((pass >> i) & 1) {
          out[k + i] = CScreenVertex::safe(x[i], y[i]);
          ++candidates;
        } else {
          candidates += projectOne(k + i);
        }
      }
    }
#endif
    for (; k < end; ++k) candidates += projectOne(k);
    return candidates;
  };
  size_t perPart = 0;
  const size_t parts = partsOf(count, threads, 1, &perPart);
  std::atomic<size_t> candidates{0};
  inParallel(threads, parts, [&](size_t p) {
    const size_t begin = p * perPart;
    candidates.fetch_add(projectRange(begin, begin + perPart < count ? begin + perPart : count),
                         std::memory_order_relaxed);
  });
  pointCandidates = candidates.load();
  vertexCount = count;
  this->width = width;
  this->height = height;
  margin = positionMargin(width > height ? width : height);
  return true;
}

bool libraryMatrix(const double M[16], double m[4][4]) {
  bool finite = true;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      m[r][c] = static_cast<float>(M[4 * c + r]);
      finite = finite && std::isfinite(m[r][c]);
    }
  }
  return finite;
}

bool CBoxCorners::project(const double m[4][4], const float lo[3], const float hi[3]) {
  // kRelative (1 + 2^-12) in place of kRelative: the extra 2^-30 of the
  // terms' magnitudes is far above the error of evaluating the tests in
  // double precision, here and in CVisibility::project().
  constexpr double kWider = 1.0 + 1.0 / (1 << 12);
  finite = false;
  for (int k = 0; k < 8; ++k) {
    const double v[3] = {(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]};
    for (int r = 0; r < 4; ++r) {
      const double t0 = m[r][0] * v[0], t1 = m[r][1] * v[1], t2 = m[r][2] * v[2], t3 = m[r][3];
      c[k][r] = (t0 + t1) + (t2 + t3);
      a[k][r] = (std::fabs(t0) + std::fabs(t1)) + (std::fabs(t2) + std::fabs(t3));
      if (!(a[k][r] < kHuge / 2)) return false;  // false for NaN and infinities too
      a[k][r] *= kWider;
    }
  }
  finite = true;
  return true;
}

uint32_t CVisibility::boxFlags(const double M[16], const float lo[3], const float hi[3], int32_t width,
                               int32_t height, int32_t lineWidth, int32_t pointSize, bool edges) {
  double m[4][4];
  if (!libraryMatrix(M, m)) return 0;
  CBoxCorners corners;
  corners.project(m, lo, hi);
  return boxFlags(corners, width, height, lineWidth, pointSize, edges);
}

uint32_t CVisibility::boxFlags(const CBoxCorners& corners, int32_t width, int32_t height, int32_t lineWidth,
                               int32_t pointSize, bool edges) {
  if (!corners.finite) return 0;
  const double lx = widen(lineWidth, width), ly = widen(lineWidth, height);
  const double px = widen(pointSize, width), py = widen(pointSize, height);
  uint32_t faces = CScreenVertex::kFaceOutside, lines = edges ? 0x3F : 0, points = 0x3F;
  bool front = true;  // every corner in front of the camera
  for (int k = 0; k < 8; ++k) {
    const double* c = corners.c[k];
    const double* a = corners.a[k];
    faces &= outside(c, a, 0, 0);
    front = front && c[3] > kRelative * a[3];
    if (front) {
      lines &= outside(c, a, lx, ly);
      points &= outside(c, a, px, py);
    }
    // Bits once clear stay clear, and with none left the answer is 0
    // whatever the other corners hold: so for most boxes, those in view,
    // after the first corner.
    if (faces == 0 && (!front || (lines | points) == 0)) return 0;
  }
  // The edge and point bits are set only in front of the camera, which
  // holds inside the box when it holds at its corners.
  return front ? faces | lines << 6 | points << 12 : faces;
}

namespace {

// bandFlags()' test of one corner: the -y bit when it lies below the window
// y `bottom` (in normalised device coordinates, here as a clip-space plane)
// less `k`, the +y bit when above `top` plus `k`, each by outside()'s
// relative margin; only the limits asked for.
inline uint32_t bandOutside(const double c[4], const double a[4], double bottom, double top, double k,
                            bool below, bool above) {
  const double Y = c[1], W = c[3];
  const double b = bottom - k, t = top + k;
  uint32_t bits = 0;
  bits |= uint32_t(below && Y < b * W - kRelative * (a[1] + std::fabs(b) * a[3])) << 2;
  bits |= uint32_t(above && Y > t * W + kRelative * (a[1] + std::fabs(t) * a[3])) << 3;
  return bits;
}

}  // namespace

uint32_t CVisibility::bandFlags(const CBoxCorners& corners, int32_t height, int32_t first, int32_t end,
                                int32_t lineWidth, int32_t pointSize, bool edges) {
  const bool below = end < height, above = first > 0;
  if (!corners.finite || height < 1 || !(below || above)) return 0;
  // The band's limits in window y (from the bottom), a pixel further out:
  // rows first .. end - 1 from the top are window rows height - end ..
  // height - first - 1, whose pixel centres lie within them.
  const double bottom = 2.0 * (double(height - end) - 1) / height - 1;
  const double top = 2.0 * (double(height - first) + 1) / height - 1;
  const double ly = widen(lineWidth, height), py = widen(pointSize, height);
  uint32_t faces = 0xC, lines = edges ? 0xC : 0, points = 0xC;
  bool front = true;
  for (int k = 0; k < 8; ++k) {
    const double* c = corners.c[k];
    const double* a = corners.a[k];
    faces &= bandOutside(c, a, bottom, top, 0, below, above);
    front = front && c[3] > kRelative * a[3];
    if (front) {
      lines &= bandOutside(c, a, bottom, top, ly, below, above);
      points &= bandOutside(c, a, bottom, top, py, below, above);
    }
    if (faces == 0 && (!front || (lines | points) == 0)) return 0;
  }
  return front ? faces | lines << 6 | points << 12 : faces;
}

bool CVisibility::boxOutside(const double M[16], const float lo[3], const float hi[3]) {
  return (boxFlags(M, lo, hi, 1, 1, 1, 1, false) & CScreenVertex::kFaceOutside) != 0;
}

std::unique_ptr<unsigned char[]> CVisibility::hiddenClusters(const uint32_t* depth, const double m[4][4],
                                                            double reach) const {
  constexpr int32_t kTile = 16;
  // The most tiles a cluster's window image may span and still be tested;
  // an image near at most kFewPixels centres has them tested one by one,
  // which finds more clusters hidden near the borders of what is drawn.
  constexpr int64_t kMostTiles = 64;
  constexpr int64_t kFewPixels = 256;
  const int32_t tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
  std::unique_ptr<uint32_t[]> tileMax(new (std::nothrow) uint32_t[size_t(tilesX) * size_t(tilesY)]);
  std::unique_ptr<unsigned char[]> hidden(new (std::nothrow) unsigned char[clusterCount]);
  if (!tileMax || !hidden) return nullptr;
  std::fill(tileMax.get(), tileMax.get() + size_t(tilesX) * size_t(tilesY), 0u);
  // Each row's stretch of a tile is taken in a register: kept in the tile's
  // word pixel by pixel, every pixel waited for the one before.
  for (int32_t r = 0; r < height; ++r) {
    const uint32_t* row = depth + size_t(r) * size_t(width);
    uint32_t* tiles = tileMax.get() + size_t(r / kTile) * size_t(tilesX);
    for (int32_t t = 0; t < tilesX; ++t) {
      const int32_t end = std::min(width, (t + 1) * kTile);
      uint32_t most = tiles[t];
      for (int32_t c = t * kTile; c < end; ++c) most = row[c] > most ? row[c] : most;
      tiles[t] = most;
    }
  }
  const double halfW = 0.5 * width, halfH = 0.5 * height;
  // kRelative (1 + 2^-12) in place of kRelative, as in boxFlags(): room for
  // the double-precision rounding of the corners' and the vertices' terms.
  constexpr double kWider = 1.0 + 1.0 / (1 << 12);
  for (size_t k = 0; k < clusterCount; ++k) {
    hidden[k] = 0;
    const CCluster& cluster = clusterBoxes[k];
    if (!cluster.boxed) continue;
    double zLow = HUGE_VAL, zMagnitude = 0, aZHigh = 0, eWHigh = 0, wLow = HUGE_VAL;
    double xLow = HUGE_VAL, xHigh = -HUGE_VAL, yLow = HUGE_VAL, yHigh = -HUGE_VAL;
    bool front = true;
    // The lowest depth, in depth units, that a point inside the box may
    // have, from the corners seen so far (in front of the camera, with
    // wLow > eWHigh).
    auto lowestDepth = [&] {
      const double error = 0.5 * (kRelative * aZHigh + zMagnitude * eWHigh) / (wLow - eWHigh) + std::ldexp(1.0, -20);
      return std::floor((0.5 * zLow + 0.5 - error) * kDepthUnits) - 2.0;
    };
    for (int corner = 0; corner < 8 && front; ++corner) {
      const CVertex p{(corner & 1) ? cluster.hi[0] : cluster.lo[0], (corner & 2) ? cluster.hi[1] : cluster.lo[1],
                      (corner & 4) ? cluster.hi[2] : cluster.lo[2]};
      double c[4], a[4];
      if (!clipCoordinates(m, p, c, a)) {
        front = false;
        break;
      }
      const double W = c[3], eW = kRelative * a[3] * kWider;
      front = W > eW;
      if (!front) break;
      const double ndcZ = c[2] / W;
      zLow = ndcZ < zLow ? ndcZ : zLow;
      zMagnitude = std::fabs(ndcZ) > zMagnitude ? std::fabs(ndcZ) : zMagnitude;
      aZHigh = a[2] * kWider > aZHigh ? a[2] * kWider : aZHigh;
      eWHigh = eW > eWHigh ? eW : eWHigh;
      wLow = W < wLow ? W : wLow;
      const double x = (c[0] / W + 1.0) * halfW, y = (c[1] / W + 1.0) * halfH;
      xLow = x < xLow ? x : xLow;
      xHigh = x > xHigh ? x : xHigh;
      yLow = y < yLow ? y : yLow;
      yHigh = y > yHigh ? y : yHigh;
      if (corner == 0 && wLow - eWHigh > 0) {
        // `lowest` from the first corner alone is at least the box's (more
        // corners only lower zLow and raise the error), and the centre of
        // the first corner's pixel is among those tested: a box whose first
        // corner lies in front of the depth there is not hidden. Most boxes
        // in view end here.
        const double lowest0 = lowestDepth();
        const double col = std::floor(x), row = std::floor(y);
        if (col >= 0 && col < width && row >= 0 && row < height &&
            !(lowest0 >= double(depth[size_t(row) * size_t(width) + size_t(col)]))) {
          front = false;  // not hidden: the test below is skipped
          break;
        }
      }
    }
    // In front of the camera at every corner, the box is in front of it
    // everywhere, its window image lies in its corners' bounding box, and
    // each bound below holds for every point inside.
    if (!front || !(wLow - eWHigh > 0)) continue;
    const double lowest = lowestDepth();
    if (!(lowest > 0)) continue;
    // A vertex's own test looks at the centres within reach + margin of its
    // window position as computed in hidePoints(), which lies in this box
    // but for rounding far below 1/1024 pixel.
    int32_t c0, c1, r0, r1;
    const double slack = reach + margin + 1.0 / 1024;
    if (!pixelCentres(xLow, xHigh, slack, width, c0, c1) || !pixelCentres(yLow, yHigh, slack, height, r0, r1)) {
      continue;
    }
    bool all = true;
    if (int64_t(c1 - c0 + 1) * int64_t(r1 - r0 + 1) <= kFewPixels) {
      // Those centres' own depths.
      for (int32_t r = r0; r <= r1 && all; ++r) {
        const uint32_t* row = depth + size_t(r) * size_t(width);
        for (int32_t col = c0; col <= c1; ++col) all &= lowest >= double(row[col]);
      }
    } else {
      // The largest depths of the tiles that hold them.
      const int32_t tx0 = c0 / kTile, tx1 = c1 / kTile, ty0 = r0 / kTile, ty1 = r1 / kTile;
      if (int64_t(tx1 - tx0 + 1) * int64_t(ty1 - ty0 + 1) > kMostTiles) continue;
      for (int32_t ty = ty0; ty <= ty1 && all; ++ty) {
        for (int32_t tx = tx0; tx <= tx1 && all; ++tx) {
          all = lowest >= double(tileMax[size_t(ty) * size_t(tilesX) + tx]);
        }
      }
    }
    hidden[k] = all;
    clustersHidden += all;
  }
  return hidden;
}

void CVisibility::notePoints(uint64_t* drawn, uint64_t* candidate) const {
  const size_t count = vertexCount;
  for (size_t w = 0; w < (count + 63) / 64; ++w) {
    uint64_t d = 0, s = 0;
    const size_t end = count - w * 64 < 64 ? count - w * 64 : 64;
    for (size_t b = 0; b < end; ++b) {
      const uint32_t flags = screen[w * 64 + b].flags();
      d |= uint64_t((flags & CScreenVertex::kPointOutside) == 0) << b;
      s |= uint64_t(flags == CScreenVertex::kSafe) << b;
    }
    drawn[w] = d;
    candidate[w] = s;
  }
}

size_t CVisibility::hidePoints(const CMesh& mesh, const double M[16], const uint32_t* depth, int32_t pointSize,
                               const uint64_t* candidate, uint64_t* drawn, CPointRecords* records) const {
  if (records != nullptr) records->count = 0;
  const double size = pointSize > 1 ? double(pointSize) : 1.0;
  if (depth == nullptr || size > 8) return 0;
  const size_t count = mesh.vertices.size();
  if (otherDepthLayout(depth, size_t(width) * size_t(height))) return 0;
  // The matrix as the library holds it, as project() takes it.
  double m[4][4];
  libraryMatrix(M, m);
  const double halfW = 0.5 * width, halfH = 0.5 * height;
  // A point of whole size s is the square of side s around its window
  // position, or (GL's rule for points that are not sprites) around that
  // position snapped to the centre of its pixel when s is odd, and to the
  // nearest pixel corner when s is even. Either way it covers only pixel
  // centres within s/2 of the position when s is odd (for s = 1, the pixel
  // that holds it) and within s/2 + 1/2 when s is even.
  const double reach = (pointSize > 1 ? pointSize : 1) % 2 == 1 ? 0.5 * size : 0.5 * size + 0.5;
  const CVertex* vertices = mesh.vertices.data();
  // The clusters whose every point lies behind the depth buffer (see
  // clusterBoxes), one byte each.
  std::unique_ptr<unsigned char[]> behindCluster;
  clustersHidden = 0;
  if (clusterBoxes != nullptr && vertexCluster != nullptr && clusterCount > 0) {
    behindCluster = hiddenClusters(depth, m, reach);
  }
  const unsigned char* behind = behindCluster.get();
  size_t perPart = 0;
  const size_t parts = partsOf(count, threads, 64, &perPart);
  // In one part, the records of the points kept, in order, while there is room.
  uint32_t* record = records != nullptr && parts == 1 && pointSize <= 1 ? records->words : nullptr;
  size_t kept = 0;
  // With `centres` (c0, c1, r0, r1 as the test found them, within half a
  // pixel and the margin, as records are only kept for points of size 1),
  // the record does not look for them again.
  auto keep = [&](float x, float y, double lowest, double highest, const int32_t* centres = nullptr) {
    if (record == nullptr) return;
    if (2 * (kept + 1) > records->room) {
      record = nullptr;
      kept = 0;
      return;
    }
    uint32_t* at = record + 2 * kept++;
    if (centres != nullptr) {
      landingRecordAt(at, x, y, centres[0], centres[1], centres[2], centres[3], lowest, highest, margin, width,
                      height);
    } else {
      landingRecord(at, x, y, lowest, highest, margin, width, height);
    }
  };
  const bool wide = wideProjection();
  // Parts hold whole words of the bitmaps. The points that their clusters
  // do not hide are projected four at a time, sixteen before any is tested,
  // so that the depth under each is fetched while the others are found;
  // then they are tested in order.
  constexpr size_t kBatch = 16;
  auto hideRange = [&](size_t begin, size_t end) {
    size_t hidden = 0;
    size_t queued[kBatch];
    const CVertex* queuedVertex[kBatch];
    size_t n = 0;
    auto test = [&]() {
      float x[kBatch], y[kBatch];
      double lowest[kBatch], highest[kBatch];
      int32_t c0[kBatch], c1[kBatch], r0[kBatch], r1[kBatch];
      unsigned some = 0;
      for (size_t g = 0; g < n; g += 4) {
        const size_t four = n - g < 4 ? n - g : 4;
        projectPoints(m, queuedVertex + g, four, wide, halfW, halfH, x + g, y + g, lowest + g, highest + g);
        some |= pointCentres(x + g, y + g, four, wide, reach + margin, width, height, c0 + g, c1 + g, r0 + g, r1 + g)
                << g;
      }
      for (size_t i = 0; i < n; ++i) {
        if ((some >> i) & 1) __builtin_prefetch(depth + size_t(r0[i]) * size_t(width) + size_t(c0[i]));
      }
      for (size_t i = 0; i < n; ++i) {
        if (!(lowest[i] > 0) || !((some >> i) & 1)) {
          keep(x[i], y[i], lowest[i], highest[i]);
          continue;
        }
        bool hides = true;
        for (int32_t r = r0[i]; r <= r1[i] && hides; ++r) {
          const uint32_t* row = depth + size_t(r) * size_t(width);
          for (int32_t col = c0[i]; col <= c1[i] && hides; ++col) hides = lowest[i] >= double(row[col]);
        }
        if (hides) {
          drawn[queued[i] / 64] &= ~(uint64_t(1) << (queued[i] % 64));
          ++hidden;
        } else {
          const int32_t centres[4] = {c0[i], c1[i], r0[i], r1[i]};
          keep(x[i], y[i], lowest[i], highest[i], centres);
        }
      }
      n = 0;
    };
    for (size_t w = begin / 64; w < (end + 63) / 64; ++w) {
      for (uint64_t bits = candidate[w] & drawn[w]; bits != 0; bits &= bits - 1) {
        const size_t k = w * 64 + size_t(__builtin_ctzll(bits));
        if (behind != nullptr) {
          const uint32_t cluster = vertexCluster[k];
          if (cluster != CClusters::kNoCluster && behind[cluster]) {
            drawn[w] &= ~(uint64_t(1) << (k % 64));
            ++hidden;
            continue;
          }
        }
        queued[n] = k;
        queuedVertex[n++] = &vertices[k];
        if (n == kBatch) test();
      }
    }
    if (n > 0) test();
    return hidden;
  };
  std::atomic<size_t> total{0};
  inParallel(threads, parts, [&](size_t p) {
    const size_t begin = p * perPart;
    total.fetch_add(hideRange(begin, begin + perPart < count ? begin + perPart : count), std::memory_order_relaxed);
  });
  if (record != nullptr) records->count = kept;
  return total.load();
}

size_t CVisibility::settlePoints(const CMesh& mesh, size_t pointVertices, const double M[16], int32_t pointSize,
                                 const uint64_t* candidate, uint64_t* drawn, uint32_t* owner,
                                 CPointRecords* records) const {
  // Each pixel's word in `owner` is, while the points are settled, its
  // depth (below 2^24), kOwned | j for the drawn candidate j (counted in
  // bitmap order) that settles it so far, kSettled | k once that point (of
  // vertex k) is known to settle it, or kBlocked.
  constexpr uint32_t kOwned = 0x80000000u, kSettled = 0xC0000000u, kIndex = 0x3FFFFFFFu, kBlocked = 0xFFFFFFFFu;
  const size_t count = std::min(mesh.vertices.size(), pointVertices);
  const size_t pixels = size_t(width) * size_t(height);
  if (pointSize > 1 || count >= kIndex || pixels >= kLandingPixels || otherDepthLayout(owner, pixels)) return 0;
  const size_t words = (count + 63) / 64;
  // Calls body(k, j) for each drawn point k that is (or with `safe` false,
  // is not) a candidate, j counting them from 0.
  // The bits of word w that stand for the first `count` vertices.
  auto inMesh = [&](size_t w) {
    return w + 1 == words && count % 64 != 0 ? (uint64_t(1) << (count % 64)) - 1 : ~uint64_t(0);
  };
  auto eachDrawn = [&](bool safe, auto&& body) {
    size_t j = 0;
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t bits = drawn[w] & (safe ? candidate[w] : ~candidate[w]) & inMesh(w); bits != 0; bits &= bits - 1) {
        body(w * 64 + size_t(__builtin_ctzll(bits)), j++);
      }
    }
  };
  size_t points = 0;
  for (size_t w = 0; w < words; ++w) points += size_t(__builtin_popcountll(drawn[w] & candidate[w] & inMesh(w)));
  if (points == 0 || points >= kIndex || records->room / 2 < points) return 0;
  uint32_t* record = records->words;

  double m[4][4];
  libraryMatrix(M, m);
  const double halfW = 0.5 * width, halfH = 0.5 * height;
  const CVertex* vertices = mesh.vertices.data();
  // The candidates' records, where hidePoints() has not left them (it
  // leaves none when it runs in parts), in parts of whole words: each part
  // counts the drawn candidates before it to find where its records go.
  if (records->count != points) {
    size_t perPart = 0;
    const size_t parts = partsOf(count, threads, 64, &perPart);
    inParallel(threads, parts, [&](size_t p) {
      const size_t first = p * perPart / 64, last = std::min(words, (p + 1) * perPart / 64);
      size_t j = 0;
      for (size_t w = 0; w < first; ++w) j += size_t(__builtin_popcountll(drawn[w] & candidate[w] & inMesh(w)));
      for (size_t w = first; w < last; ++w) {
        for (uint64_t bits = drawn[w] & candidate[w] & inMesh(w); bits != 0; bits &= bits - 1) {
          float x, y;
          double lowest, highest;
          projectPoint(m, vertices[w * 64 + size_t(__builtin_ctzll(bits))], halfW, halfH, &x, &y, &lowest,
                       &highest);
          landingRecord(record + 2 * j++, x, y, lowest, highest, margin, width, height);
        }
      }
    });
    records->count = points;
  }
  auto block = [&](int32_t c0, int32_t c1, int32_t r0, int32_t r1) {
    c1 = std::min(c1, width - 1);
    r1 = std::min(r1, height - 1);
    for (int32_t r = r0; r <= r1; ++r) {
      for (int32_t col = c0; col <= c1; ++col) owner[size_t(r) * size_t(width) + size_t(col)] = kBlocked;
    }
  };
  // 1. A point that is not safe (near or beyond a border of the clip
  //    volume, or with a window position the library may round by more than
  //    the margin) lands, if at all, within half a pixel of its window
  //    position as the library has it, which lies within the bound
  //    project() puts on a position's error, and the margin, of this one;
  //    behind the camera, nowhere. Nothing is settled where it may land,
  //    nor anywhere when that cannot be bounded or spans too many pixels.
  bool bounded = true;
  eachDrawn(false, [&](size_t k, size_t) {
    double c[4], a[4];
    const bool finite = clipCoordinates(m, vertices[k], c, a);
    const double W = c[3], eW = kRelative * a[3];
    if (!bounded || (finite && W + eW < 0)) return;  // behind the camera, where the library clips it
    if (!finite || !(W - eW > 0)) {
      bounded = false;
      return;
    }
    const double ndcX = c[0] / W, ndcY = c[1] / W;
    const double ex = kPosition * (a[0] + std::fabs(ndcX) * a[3]) * halfW / (W - eW);
    const double ey = kPosition * (a[1] + std::fabs(ndcY) * a[3]) * halfH / (W - eW);
    const double x = (ndcX + 1.0) * halfW, y = (ndcY + 1.0) * halfH;
    if (!(ex < 4 && ey < 4 && std::fabs(x) < 1e9 && std::fabs(y) < 1e9)) {
      bounded = false;
      return;
    }
    int32_t c0, c1, r0, r1;
    if (pixelCentres(x, x, 0.5 + margin + ex, width, c0, c1) && pixelCentres(y, y, 0.5 + margin + ey, height, r0, r1)) {
      block(c0, c1, r0, r1);
    }
  });
  if (!bounded) return 0;
  // 2. Each pixel's nearest point. A pixel's word holds, until a point is
  //    found in front of all that lands there, the depth that such a point
  //    must lie in front of: the depth buffer's, lowered to the lowest
  //    depth of each point that is not. From then on it names the nearest
  //    point, which keeps the pixel only while every other point landing
  //    there lies behind it for certain (as the points before it then lie
  //    behind any nearer point that takes its place): in whatever order
  //    they are drawn, the others come before it or fail against it. A
  //    point that may land on more pixels than one, or on one not for
  //    certain, settles none of them, and counts at each as another point.
  for (size_t j = 0; j < points; ++j) {
    const CLanding at = landing(record + 2 * j);
    if (at.pixel == kLandingNowhere) continue;
    if (!at.certain) {
      // It may land on any of these pixels (or none) and never settles one,
      // so it counts at each as another point: the one that settles it must
      // lie in front of it for certain.
      const int32_t column = int32_t(at.pixel % uint32_t(width)), row = int32_t(at.pixel / uint32_t(width));
      for (int32_t r = row; r <= std::min(row + at.taller, height - 1); ++r) {
        for (int32_t col = column; col <= std::min(column + at.wider, width - 1); ++col) {
          uint32_t& o = owner[size_t(r) * size_t(width) + size_t(col)];
          if (o == kBlocked) continue;
          if (o < kOwned) {
            if (at.lowest < o) o = at.lowest;
          } else if (!(at.lowest > landing(record + 2 * (o & kIndex)).highest)) {
            o = kBlocked;
          }
        }
      }
      continue;
    }
    uint32_t& o = owner[at.pixel];
    if (o == kBlocked) continue;
    if (o < kOwned) {  // no point in front yet
      if (at.highest < o) {
        o = kOwned | uint32_t(j);
      } else if (at.lowest < o) {
        o = at.lowest;
      }
      continue;
    }
    const CLanding best = landing(record + 2 * (o & kIndex));
    if (at.highest < best.highest) {
      o = best.lowest > at.highest ? kOwned | uint32_t(j) : kBlocked;
    } else if (!(at.lowest > best.highest)) {
      o = kBlocked;
    }
  }
  // 3. Points that land on settled pixels are not drawn.
  size_t settled = 0;
  eachDrawn(true, [&](size_t k, size_t j) {
    const CLanding at = landing(record + 2 * j);
    if (at.pixel == kLandingNowhere || !at.certain) return;
    uint32_t& o = owner[at.pixel];
    if (o < kOwned || o == kBlocked) return;
    drawn[k / 64] &= ~(uint64_t(1) << (k % 64));
    if (o == (kOwned | uint32_t(j))) {
      o = kSettled | uint32_t(k);
      ++settled;
    }
  });
  for (size_t p = 0; p < pixels; ++p) {
    const uint32_t o = owner[p];
    owner[p] = o >= kSettled && o != kBlocked ? o & kIndex : kUnsettled;
  }
  gSettledPixels.fetch_add(settled, std::memory_order_relaxed);
  return settled;
}

bool CVisibility::faceReaches(const uint32_t* corner, size_t corners) const {
  uint32_t all = ~0u;
  for (size_t k = 0; k < corners; ++k) all &= screen[corner[k]].flags();
  if (all & CScreenVertex::kFaceOutside) return false;
  if (!(all & CScreenVertex::kSafe)) return true;

  // No corner is clipped, so every fragment lies at a pixel centre in the
  // corners' bounding box, inside a fan triangle that the library does not
  // cull by its winding. Clockwise fans, the commonest case, go first: the
  // first fan that is not clockwise, and its winding, are kept for the
  // centres' tests.
  const CScreenVertex& a = screen[corner[0]];
  size_t shown = 1;
  int shownTurn = -1;
  for (; shown + 1 < corners; ++shown) {
    shownTurn = winding(a, screen[corner[shown]], screen[corner[shown + 1]], margin);
    if (shownTurn >= 0) break;
  }
  if (shownTurn < 0) return false;

  float x0 = a.x, x1 = x0, y0 = a.y, y1 = y0;
  for (size_t k = 1; k < corners; ++k) {
    const CScreenVertex& s = screen[corner[k]];
    x0 = s.x < x0 ? s.x : x0;
    x1 = s.x > x1 ? s.x : x1;
    y0 = s.y < y0 ? s.y : y0;
    y1 = s.y > y1 ? s.y : y1;
  }
  int32_t c0, c1, r0, r1;
  if (!pixelCentres(x0, x1, margin, width, c0, c1) ||
      !pixelCentres(y0, y1, margin, rowEnd > 0 ? rowEnd : height, r0, r1, rowLow)) {
    return false;
  }
  if (int64_t(c1 - c0 + 1) * int64_t(r1 - r0 + 1) > kFewCentres) return true;

  // The fans before `shown` are culled.
  for (size_t k = shown; k + 1 < corners; ++k) {
    const CScreenVertex& b = screen[corner[k]];
    const CScreenVertex& c = screen[corner[k + 1]];
    const int turn = k == shown ? shownTurn : winding(a, b, c, margin);
    if (turn < 0) continue;  // culled
    // Counter-clockwise, or too thin to tell: a centre is covered only if
    // the library finds the triangle counter-clockwise (else it culls it)
    // and the centre on the inner side of all three edges. The tests below
    // rule that out with the library's positions, whatever our winding.
    const CEdgeTest ab(a, b, margin), bc(b, c, margin), ca(c, a, margin);
    for (int32_t r = r0; r <= r1; ++r) {
      for (int32_t col = c0; col <= c1; ++col) {
        const double px = col + 0.5, py = r + 0.5;
        if (!(ab.beyond(px, py) || bc.beyond(px, py) || ca.beyond(px, py))) return true;
      }
    }
  }
  return false;
}

namespace {

#if defined(__x86_64__)
// CEdgeTest of four edges from (x, y) to (toX, toY), four lanes wide.
struct CEdgeTest4 {
  __m256d x, y, ux, uy, edge;
};

__attribute__((target("avx2"))) inline CEdgeTest4 edgeTest4(__m256d x, __m256d y, __m256d toX, __m256d toY,
                                                            __m256d m) {
  CEdgeTest4 e{x, y, _mm256_sub_pd(toX, x), _mm256_sub_pd(toY, y), _mm256_setzero_pd()};
  e.edge = _mm256_mul_pd(m, _mm256_add_pd(magnitude4(e.ux), magnitude4(e.uy)));
  return e;
}

// CEdgeTest::beyond() of each lane's point (X, Y): all ones where beyond.
__attribute__((target("avx2"))) inline __m256d beyond4(const CEdgeTest4& e, __m256d X, __m256d Y, __m256d twoM,
                                                       __m256d square) {
  const __m256d wx = _mm256_sub_pd(X, e.x), wy = _mm256_sub_pd(Y, e.y);
  const __m256d p = _mm256_mul_pd(e.ux, wy), q = _mm256_mul_pd(e.uy, wx);
  const __m256d slack = _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(twoM, _mm256_add_pd(magnitude4(wx), magnitude4(wy))), e.edge),
                    square),
      _mm256_mul_pd(_mm256_set1_pd(kRelative), _mm256_add_pd(magnitude4(p), magnitude4(q))));
  return _mm256_cmp_pd(_mm256_sub_pd(p, q), _mm256_sub_pd(_mm256_setzero_pd(), slack), _CMP_LT_OQ);
}

// The x and y of four screen vertices, one lane each, loaded from the
// vertices themselves: each vertex (x, then y) in one 8-byte load, then
// shuffled into place. Single floats stored in a queue instead make each
// vector's load wait for four separate stores, a tenth of the time below.
static_assert(sizeof(CScreenVertex) == 2 * sizeof(float), "a screen vertex is its x and y");
__attribute__((target("avx2"))) inline void screenLanes4(const CScreenVertex* const vertex[4], __m128* x,
                                                         __m128* y) {
  auto load = [](const CScreenVertex* v) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)); };
  const __m128 v01 = _mm_castsi128_ps(_mm_unpacklo_epi64(load(vertex[0]), load(vertex[1])));
  const __m128 v23 = _mm_castsi128_ps(_mm_unpacklo_epi64(load(vertex[2]), load(vertex[3])));
  *x = _mm_shuffle_ps(v01, v23, _MM_SHUFFLE(2, 0, 2, 0));
  *y = _mm_shuffle_ps(v01, v23, _MM_SHUFFLE(3, 1, 3, 1));
}

// Four triangles (a, b, c) at once, each with three safe corners, as
// faceReaches() decides such a face: winding(), the box's pixel centres
// and CEdgeTest, with the same operations on the same values in the same
// order, one lane a triangle, and none fused. `corner[k][lane]` is corner
// k (a, b, c) of that lane's triangle. Returns a bit for each triangle
// that may leave a fragment.
__attribute__((target("avx2"))) unsigned trianglesReach4(const CScreenVertex* const corner[3][4], double m,
                                                         int32_t width, int32_t height, int32_t low) {
  __m128 x0, y0, x1, y1, x2, y2;
  screenLanes4(corner[0], &x0, &y0);
  screenLanes4(corner[1], &x1, &y1);
  screenLanes4(corner[2], &x2, &y2);
  const __m256d M = _mm256_set1_pd(m);
  // The box's pixel centres first: about one call in five has none in any
  // lane's box, and so no triangle that may leave a fragment.
  __m128i c0, c1, r0, r1;
  pixelCentres4(_mm_min_ps(_mm_min_ps(x0, x1), x2), _mm_max_ps(_mm_max_ps(x0, x1), x2), M, width, &c0, &c1);
  pixelCentres4(_mm_min_ps(_mm_min_ps(y0, y1), y2), _mm_max_ps(_mm_max_ps(y0, y1), y2), M, height, &r0, &r1, low);
  const __m128i none = _mm_or_si128(_mm_cmpgt_epi32(c0, c1), _mm_cmpgt_epi32(r0, r1));
  const unsigned noneBits = unsigned(_mm_movemask_ps(_mm_castsi128_ps(none)));
  if (noneBits == 0xFu) return 0;
  const __m256d ax = _mm256_cvtps_pd(x0), ay = _mm256_cvtps_pd(y0);
  const __m256d bx = _mm256_cvtps_pd(x1), by = _mm256_cvtps_pd(y1);
  const __m256d cx = _mm256_cvtps_pd(x2), cy = _mm256_cvtps_pd(y2);
  // winding(a, b, c, m): culled where the cross product is below -slack.
  const __m256d d1x = _mm256_sub_pd(bx, ax), d1y = _mm256_sub_pd(by, ay);
  const __m256d d2x = _mm256_sub_pd(cx, ax), d2y = _mm256_sub_pd(cy, ay);
  const __m256d p = _mm256_mul_pd(d1x, d2y), q = _mm256_mul_pd(d1y, d2x);
  const __m256d sum = _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(magnitude4(d1x), magnitude4(d1y)), magnitude4(d2x)), magnitude4(d2y));
  const __m256d slack = _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), M), sum),
                    _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(8.0), M), M)),
      _mm256_mul_pd(_mm256_set1_pd(kRelative), _mm256_add_pd(magnitude4(p), magnitude4(q))));
  const __m256d cross = _mm256_sub_pd(p, q);
  const __m256d culled = _mm256_andnot_pd(_mm256_cmp_pd(cross, slack, _CMP_GT_OQ),
                                          _mm256_cmp_pd(cross, _mm256_sub_pd(_mm256_setzero_pd(), slack), _CMP_LT_OQ));
  const __m128i columns = _mm_add_epi32(_mm_sub_epi32(c1, c0), _mm_set1_epi32(1));
  const __m128i count = _mm_mullo_epi32(columns, _mm_add_epi32(_mm_sub_epi32(r1, r0), _mm_set1_epi32(1)));
  const unsigned culledBits = unsigned(_mm256_movemask_pd(culled));
  const unsigned manyBits =
      unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(count, _mm_set1_epi32(int(kFewCentres))))));
  const unsigned open = ~(culledBits | noneBits) & 0xFu;
  const unsigned reach = open & manyBits;
  const unsigned tested = open & ~manyBits;
  if (tested == 0) return reach;
  // Each of up to four centres against the three edges.
  const __m256d twoM = _mm256_mul_pd(_mm256_set1_pd(2.0), M);
  const __m256d square = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), M), M);
  const CEdgeTest4 ab = edgeTest4(ax, ay, bx, by, M), bc = edgeTest4(bx, by, cx, cy, M),
                   ca = edgeTest4(cx, cy, ax, ay, M);
  // Centre i of a box `columns` wide (at most four centres in all, so 1 to
  // 4 columns) lies kColumnOf[i][columns] columns and kRowOf[i][columns]
  // rows in: i % columns and i / columns.
  alignas(32) static constexpr int32_t kColumnOf[4][8] = {
      {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 1, 0, 0, 0}, {0, 0, 0, 2, 2, 0, 0, 0}, {0, 0, 1, 0, 3, 0, 0, 0}};
  alignas(32) static constexpr int32_t kRowOf[4][8] = {
      {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0}, {0, 2, 1, 0, 0, 0, 0, 0}, {0, 3, 1, 1, 0, 0, 0, 0}};
  const __m128i laneBit = _mm_setr_epi32(1, 2, 4, 8);
  const __m128i testedLanes = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(int(tested)), laneBit), laneBit);
  // Only the low three bits of each lane index the tables: a lane that is
  // not tested may hold any width, and its result is not taken.
  const __m256i index = _mm256_castsi128_si256(columns);
  const __m256d half = _mm256_set1_pd(0.5);
  unsigned covered = 0;
  for (int32_t i = 0; i < int32_t(kFewCentres); ++i) {
    const __m128i here = _mm_and_si128(testedLanes, _mm_cmpgt_epi32(count, _mm_set1_epi32(i)));
    const unsigned exists = unsigned(_mm_movemask_ps(_mm_castsi128_ps(here)));
    if (exists == 0) break;
    const __m128i column = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(kColumnOf[i])), index));
    const __m128i row = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(kRowOf[i])), index));
    const __m256d X = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_add_epi32(c0, column)), half);
    const __m256d Y = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_add_epi32(r0, row)), half);
    const __m256d beyond = _mm256_or_pd(_mm256_or_pd(beyond4(ab, X, Y, twoM, square), beyond4(bc, X, Y, twoM, square)),
                                        beyond4(ca, X, Y, twoM, square));
    covered |= exists & ~unsigned(_mm256_movemask_pd(beyond));
  }
  return reach | covered;
}
#endif

}  // namespace

void CVisibility::markFaces(const CMesh& mesh, const unsigned char* outside, uint64_t* reaches) const {
  const size_t faceCount = mesh.faces.size();
  constexpr size_t kAhead = 16;
  // Where the processor has AVX2, triangles whose corners are all safe are
  // decided four at a time (see trianglesReach4).
  const bool wideOn = wideProjection();
  // Parts hold whole clusters, and so whole words of `reaches`. Each part
  // reads what it needs at every face from locals of its own thread. Read
  // through references into this frame, where the calling thread works on
  // a part of its own, they shared cache lines with that thread's writes:
  // two to fifteen threads took as long as one or longer (3.3 million
  // faces: 49 ms on one thread, 67 on two, 100 on four; now 26 and 13).
  auto markRange = [this, &mesh, outside, reaches, wideOn](size_t begin, size_t end) {
    const size_t vertexCount = mesh.vertices.size();
    const CFace* const faces = mesh.faces.data();
    const CScreenVertex* const screen = this->screen;
    const uint32_t* const triangles = this->triangles;
    const double margin = this->margin;
    // Rows of centres: those of a band (see rowLow), else all.
    const int32_t width = this->width, height = rowEnd > 0 ? rowEnd : this->height, low = rowLow;
    const unsigned char* const clusterOutside = outside;
    uint64_t* const marks = reaches;
    const bool wide = wideOn;
    (void)margin;  // used only where the processor may have AVX2
    (void)width;
    (void)height;
    (void)low;
    (void)wide;
    for (size_t i = begin; i < end; i += 64) marks[i / 64] = 0;
    const CScreenVertex* queue[3][4];
    size_t face[4];
    size_t queued = 0;
    (void)queue;  // used only where the processor may have AVX2
    (void)face;
    auto decide = [&]() {
#if defined(__x86_64__)
      for (size_t lane = queued; lane < 4; ++lane) {  // a short batch repeats its first triangle
        for (int k = 0; k < 3; ++k) queue[k][lane] = queue[k][0];
      }
      const unsigned reach = trianglesReach4(queue, margin, width, height, low);
      for (size_t lane = 0; lane < queued; ++lane) {
        if ((reach >> lane) & 1) marks[face[lane] / 64] |= uint64_t(1) << (face[lane] % 64);
      }
#endif
      queued = 0;
    };
    for (size_t i = begin; i < end; ++i) {
      if (clusterOutside != nullptr && i % CClusters::kClusterFaces == 0 &&
          clusterOutside[i / CClusters::kClusterFaces]) {
        i += CClusters::kClusterFaces - 1;  // the cluster's last face; a short last cluster ends the part
        continue;
      }
      const uint32_t* corner = nullptr;
      size_t corners = 0;
      bool valid = true;
      if (triangles != nullptr) {
        if (i + kAhead < end) {
          const uint32_t* ahead = triangles + 3 * (i + kAhead);
          if (ahead[0] != CClusters::kNoTriangle) {
            for (int k = 0; k < 3; ++k) __builtin_prefetch(&screen[ahead[k]]);
          }
        }
        if (triangles[3 * i] != CClusters::kNoTriangle) {  // a triangle of three vertices
          corner = triangles + 3 * i;
          corners = 3;
        }
      } else {
        if (i + 2 * kAhead < end) __builtin_prefetch(faces[i + 2 * kAhead].vertex_index.data());
        if (i + kAhead < end) {
          for (uint32_t k : faces[i + kAhead].vertex_index) {
            if (k < vertexCount) __builtin_prefetch(&screen[k]);
          }
        }
      }
      if (corner == nullptr) {
        corner = faces[i].vertex_index.data();
        corners = faces[i].vertex_index.size();
        valid = corners >= 3;
        for (size_t k = 0; k < corners; ++k) valid &= corner[k] < vertexCount;
      }
#if defined(__x86_64__)
      if (wide && valid && corners == 3) {
        const CScreenVertex& a = screen[corner[0]];
        const CScreenVertex& b = screen[corner[1]];
        const CScreenVertex& c = screen[corner[2]];
        if (a.x == a.x && b.x == b.x && c.x == c.x) {  // all safe
          queue[0][queued] = &a;
          queue[1][queued] = &b;
          queue[2][queued] = &c;
          face[queued++] = i;
          if (queued == 4) decide();
          continue;
        }
      }
#endif
      if (valid && faceReaches(corner, corners)) marks[i / 64] |= uint64_t(1) << (i % 64);
    }
    if (queued > 0) decide();
  };
  size_t perPart = 0;
  const size_t parts = partsOf(faceCount, threads, CClusters::kClusterFaces, &perPart);
  inParallel(threads, parts, [&](size_t p) {
    const size_t begin = p * perPart;
    markRange(begin, begin + perPart < faceCount ? begin + perPart : faceCount);
  });
}

bool CBackFacing::setUp(const double M[16], int32_t width, int32_t height) {
  ready = false;
  if (!libraryMatrix(M, m)) return false;
  // B: the x, y and w rows' first three columns; t: their last.
  const double* rows[3] = {m[0], m[1], m[3]};
  double B[3][3], t[3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) B[r][c] = rows[r][c];
    t[r] = rows[r][3];
  }
  // The adjugate gives B's inverse: centre = -B^-1 t.
  double adj[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      adj[r][c] = B[r1][c1] * B[r2][c2] - B[r1][c2] * B[r2][c1];
    }
  }
  detB = B[0][0] * adj[0][0] + B[0][1] * adj[1][0] + B[0][2] * adj[2][0];
  double scale = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) scale = std::fabs(B[r][c]) > scale ? std::fabs(B[r][c]) : scale;
  }
  if (!std::isfinite(detB) || !(std::fabs(detB) > 1e-6 * scale * scale * scale)) return false;
  for (int r = 0; r < 3; ++r) centre[r] = -(adj[r][0] * t[0] + adj[r][1] * t[1] + adj[r][2] * t[2]) / detB;
  halfW = 0.5 * width;
  halfH = 0.5 * height;
  margin = positionMargin(width > height ? width : height);
  auto norm = [](const double* row) { return std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]); };
  rowNorm = halfW * (norm(m[0]) + norm(m[3])) + halfH * (norm(m[1]) + norm(m[3]));
  ready = std::isfinite(centre[0]) && std::isfinite(centre[1]) && std::isfinite(centre[2]) && std::isfinite(rowNorm);
  return ready;
}

bool CBackFacing::holds(const CCluster& cluster) const {
  if (!ready || !cluster.boxed || !cluster.coned) return false;
  CBoxCorners corners;
  corners.project(m, cluster.lo, cluster.hi);
  return holds(cluster, corners);
}

bool CBackFacing::holds(const CCluster& cluster, const CBoxCorners& corners) const {
  if (!ready || !cluster.boxed || !cluster.coned || !corners.finite) return false;
  const double axisLength = std::sqrt(double(cluster.axis[0]) * cluster.axis[0] +
                                      double(cluster.axis[1]) * cluster.axis[1] +
                                      double(cluster.axis[2]) * cluster.axis[2]);
  if (!(axisLength > 0.5)) return false;
  // The cone's axis as the window sees it: back-facing triangles have
  // normals that point, after the sign of det B, away from the camera.
  const double sign = detB > 0 ? 1.0 : -1.0;
  const double u[3] = {sign * cluster.axis[0] / axisLength, sign * cluster.axis[1] / axisLength,
                       sign * cluster.axis[2] / axisLength};
  double seen = HUGE_VAL, wLow = HUGE_VAL, wHigh = 0;
  for (int k = 0; k < 8; ++k) {
    const double p[3] = {(k & 1) ? cluster.hi[0] : cluster.lo[0], (k & 2) ? cluster.hi[1] : cluster.lo[1],
                         (k & 4) ? cluster.hi[2] : cluster.lo[2]};
    // Safe, as project() decides it, with room for rounding.
    const double* c = corners.c[k];
    const double* a = corners.a[k];
    const double W = c[3], eW = kRelative * a[3];
    if (!(W > eW)) return false;
    for (int r = 0; r < 3; ++r) {
      const double e = kRelative * (a[r] + a[3]);
      if (!(c[r] + W > e && W - c[r] > e)) return false;
    }
    const double bound = kSafeError * (W - eW) / kPosition;
    if (!((a[0] + a[3]) * halfW <= bound && (a[1] + a[3]) * halfH <= bound)) return false;
    wLow = W < wLow ? W : wLow;
    wHigh = W > wHigh ? W : wHigh;
    // How far behind the cone the camera sees this corner.
    const double v[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
    const double distance = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(distance > 0)) return false;
    const double s = -(v[0] * u[0] + v[1] * u[1] + v[2] * u[2]) / distance;
    // The test below needs every corner above sinAngle: a box that faces
    // the camera (most of those not culled) fails at its first corner.
    if (!(s > double(cluster.sinAngle))) return false;
    seen = s < seen ? s : seen;
  }
  // Every point of the box lies at least 90 degrees + asin(seen) from the
  // axis as seen from the camera (a convex condition, so the corners show
  // it), and every normal within asin(sinAngle) of the axis.
  if (!(seen > double(cluster.sinAngle))) return false;
  const double delta = std::asin(seen < 1 ? seen : 1.0) - std::asin(double(cluster.sinAngle)) - 1e-9;
  if (!(delta > 0)) return false;
  const double sinDelta = std::sin(delta) * (1 - 1e-9);
  double gap[3];
  for (int a = 0; a < 3; ++a) {
    gap[a] = centre[a] < cluster.lo[a] ? cluster.lo[a] - centre[a]
             : centre[a] > cluster.hi[a] ? centre[a] - cluster.hi[a]
                                          : 0.0;
  }
  const double D = std::sqrt(gap[0] * gap[0] + gap[1] * gap[1] + gap[2] * gap[2]) * (1 - 1e-9);
  if (!(D > 0)) return false;
  wLow *= 1 - 1e-9;
  wHigh *= 1 + 1e-9;
  const double L = rowNorm / wLow * (1 + 1e-9);
  const double K = halfW * halfH * std::fabs(detB) * (1 - 1e-9) * D * sinDelta / (wHigh * wHigh * wHigh);
  const double need = 3 * margin * L * double(cluster.perimeter) + 12 * margin * margin +
                      2 * kRelative * L * L * double(cluster.product);
  return K * double(cluster.area) > need;
}

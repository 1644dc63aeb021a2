#include "Clusters.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "HugePages.h"
#include "InParallel.h"

namespace {

// Calls visit(e1, e2) for each fan triangle (c0, ck, ck+1) of the drawable
// faces begin .. end - 1, with e1 = ck - c0 and e2 = ck+1 - c0 in double
// precision (exact for coordinates of like magnitude).
template <typename Drawable, typename Visit>
void fanTriangles(const CMesh& mesh, size_t begin, size_t end, const Drawable& drawable, const Visit& visit) {
  const CVertex* v = mesh.vertices.data();
  for (size_t i = begin; i < end; ++i) {
    const std::vector<uint32_t>& corner = mesh.faces[i].vertex_index;
    if (!drawable(corner)) continue;
    const CVertex& a = v[corner[0]];
    for (size_t k = 1; k + 1 < corner.size(); ++k) {
      const CVertex& b = v[corner[k]];
      const CVertex& c = v[corner[k + 1]];
      const double e1[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
      const double e2[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
      visit(e1, e2);
    }
  }
}

double length(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Fills the cone fields of `cluster` from its fan triangles, or leaves it
// not coned. The normals are formed in double precision: each component
// within 2^-51 of |e1| |e2| of the exact one, so a triangle whose |n| is at
// least 10^-6 of |e1| |e2| has its direction within 10^-8 radians, which
// the angle allows for.
template <typename Drawable>
void cone(const CMesh& mesh, size_t begin, size_t end, const Drawable& drawable, CCluster& cluster) {
  double sum[3] = {0, 0, 0};
  double area = HUGE_VAL, perimeter = 0, product = 0;
  bool usable = true;
  auto normal = [](const double e1[3], const double e2[3], double n[3]) {
    n[0] = e1[1] * e2[2] - e1[2] * e2[1];
    n[1] = e1[2] * e2[0] - e1[0] * e2[2];
    n[2] = e1[0] * e2[1] - e1[1] * e2[0];
  };
  fanTriangles(mesh, begin, end, drawable, [&](const double e1[3], const double e2[3]) {
    double n[3];
    normal(e1, e2, n);
    const double size = length(n), l1 = length(e1), l2 = length(e2);
    if (!(size >= 1e-6 * l1 * l2) || !(size > 0) || !std::isfinite(size) || !std::isfinite(l1 * l2)) {
      usable = false;
      return;
    }
    for (int a = 0; a < 3; ++a) sum[a] += n[a] / size;
    area = size < area ? size : area;
    perimeter = l1 + l2 > perimeter ? l1 + l2 : perimeter;
    product = l1 * l2 > product ? l1 * l2 : product;
  });
  const double axisLength = length(sum);
  if (!usable || !(axisLength > 0) || area == HUGE_VAL) return;
  const double axis[3] = {sum[0] / axisLength, sum[1] / axisLength, sum[2] / axisLength};
  // The axis as stored, in single precision, and the widest angle to it.
  const float stored[3] = {float(axis[0]), float(axis[1]), float(axis[2])};
  const double unit = std::sqrt(double(stored[0]) * stored[0] + double(stored[1]) * stored[1] +
                                double(stored[2]) * stored[2]);
  double cosine = 1;
  fanTriangles(mesh, begin, end, drawable, [&](const double e1[3], const double e2[3]) {
    double n[3];
    normal(e1, e2, n);
    const double c = (n[0] * stored[0] + n[1] * stored[1] + n[2] * stored[2]) / (length(n) * unit);
    cosine = c < cosine ? c : cosine;
  });
  if (!(cosine > 0.1)) return;
  // The half-angle, widened by 10^-6 radians for the normals' rounding,
  // the axis's and the functions' own.
  const double angle = std::acos(cosine > 1 ? 1.0 : cosine) + 1e-6;
  const double sine = std::sin(angle);
  if (!(sine < 0.995)) return;
  for (int a = 0; a < 3; ++a) cluster.axis[a] = stored[a];
  cluster.sinAngle = std::nextafter(float(sine), 1.0f);
  cluster.area = std::nextafter(float(area * (1 - 1e-9)), 0.0f);
  cluster.perimeter = std::nextafter(float(perimeter * (1 + 1e-9)), HUGE_VALF);
  cluster.product = std::nextafter(float(product * (1 + 1e-9)), HUGE_VALF);
  cluster.coned = std::isfinite(cluster.perimeter) && std::isfinite(cluster.product) && cluster.area > 0;
}

}  // namespace

bool CClusters::build(const CMesh& mesh) {
  clusters.reset();
  vertexCluster.reset();
  triangles.reset();
  clusterCount = 0;
  faceCount = 0;
  vertexCount = 0;
  unclusteredVertices = 0;
  built = false;
  const size_t F = mesh.faces.size();
  const size_t V = mesh.vertices.size();
  const size_t count = (F + kClusterFaces - 1) / kClusterFaces;
  std::unique_ptr<CCluster[]> records(new (std::nothrow) CCluster[count == 0 ? 1 : count]);
  std::unique_ptr<uint32_t[]> owners(new (std::nothrow) uint32_t[V == 0 ? 1 : V]);
  if (!records || !owners || count >= kNoCluster) return false;
  std::unique_ptr<uint32_t[]> corners;
  if (V < kNoTriangle && F <= SIZE_MAX / 12) corners.reset(new (std::nothrow) uint32_t[3 * F + 1]);
  if (corners) adviseHugePages(corners.get(), (3 * F + 1) * sizeof(uint32_t));  // shared by forked workers
  // Runs of vertices, body(first, last) on every core.
  auto vertexRuns = [V](const auto& body) {
    constexpr size_t kVerticesAPart = size_t(1) << 16;
    inParallel(coresAvailable(), (V + kVerticesAPart - 1) / kVerticesAPart, [&](size_t p) {
      body(p * kVerticesAPart, (p + 1) * kVerticesAPart < V ? (p + 1) * kVerticesAPart : V);
    });
  };
  // Fresh memory, slow to touch first from one thread (6.6 MB for the
  // 1.65 million vertices of a large mesh): filled on all of them.
  vertexRuns([&owners](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) owners[k] = kNoCluster;
  });
  // Faces with three corners or more, all of them vertices.
  auto drawable = [V](const std::vector<uint32_t>& corner) {
    if (corner.size() < 3) return false;
    bool valid = true;
    for (uint32_t k : corner) valid &= k < V;
    return valid;
  };
  CCluster* out = records.get();
  uint32_t* owner = owners.get();
  uint32_t* flat = corners.get();
  std::atomic<size_t> triangleCount{0};
  const CVertex* vertices = mesh.vertices.data();
  auto buildOne = [&](size_t c) {
    CCluster& cluster = out[c];
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool any = false, nan = false;
    const size_t begin = c * kClusterFaces;
    const size_t end = (c + 1) * kClusterFaces < F ? (c + 1) * kClusterFaces : F;
    size_t inCluster = 0;
    for (size_t i = begin; i < end; ++i) {
      const std::vector<uint32_t>& corner = mesh.faces[i].vertex_index;
      const bool draw = drawable(corner);
      if (flat != nullptr) {
        const bool triangle = draw && corner.size() == 3;
        flat[3 * i] = triangle ? corner[0] : kNoTriangle;
        flat[3 * i + 1] = triangle ? corner[1] : 0;
        flat[3 * i + 2] = triangle ? corner[2] : 0;
        inCluster += triangle;
      }
      if (!draw) continue;
      for (uint32_t k : corner) {
        const float p[3] = {vertices[k].x, vertices[k].y, vertices[k].z};
        for (int a = 0; a < 3; ++a) {
          nan |= std::isnan(p[a]);
          if (!any) {
            lo[a] = hi[a] = p[a];
          } else {
            lo[a] = p[a] < lo[a] ? p[a] : lo[a];
            hi[a] = p[a] > hi[a] ? p[a] : hi[a];
          }
        }
        any = true;
      }
    }
    for (int a = 0; a < 3; ++a) {
      cluster.lo[a] = lo[a];
      cluster.hi[a] = hi[a];
    }
    triangleCount.fetch_add(inCluster, std::memory_order_relaxed);
    cluster.boxed = any && !nan;
    cluster.coned = 0;
    if (!cluster.boxed) return;
    cone(mesh, begin, end, drawable, cluster);
    // The box holds every corner of the cluster's drawable faces. Each
    // vertex keeps the lowest such cluster, whichever thread gets there
    // first.
    for (size_t i = begin; i < end; ++i) {
      const std::vector<uint32_t>& corner = mesh.faces[i].vertex_index;
      if (!drawable(corner)) continue;
      for (uint32_t k : corner) {
        uint32_t seen = __atomic_load_n(&owner[k], __ATOMIC_RELAXED);
        while (uint32_t(c) < seen &&
               !__atomic_compare_exchange_n(&owner[k], &seen, uint32_t(c), true, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
        }
      }
    }
  };
  // Runs of clusters, one a thread.
  constexpr size_t kClustersAPart = 256;
  const size_t parts = (count + kClustersAPart - 1) / kClustersAPart;
  inParallel(coresAvailable(), parts, [&](size_t p) {
    const size_t last = (p + 1) * kClustersAPart < count ? (p + 1) * kClustersAPart : count;
    for (size_t c = p * kClustersAPart; c < last; ++c) buildOne(c);
  });
  std::atomic<size_t> unclustered{0};
  vertexRuns([&owners, &unclustered](size_t first, size_t last) {
    size_t none = 0;
    for (size_t k = first; k < last; ++k) none += owners[k] == kNoCluster;
    unclustered.fetch_add(none, std::memory_order_relaxed);
  });
  unclusteredVertices = unclustered.load();
  clusters = std::move(records);
  vertexCluster = std::move(owners);
  // A mesh of polygons other than triangles reads them from their lists
  // anyway, and does not keep the array.
  if (2 * triangleCount.load() >= F) triangles = std::move(corners);
  clusterCount = count;
  faceCount = F;
  vertexCount = V;
  built = true;
  return true;
}

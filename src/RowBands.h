// Cuts the rows of one view's ID map into bands of about equal work, for a
// program that renders a view in parts, each part a band of rows alone
// (setRenderRows in Visibility.h), as facetrix-render does with its last
// views so that every worker has work until the run ends. The cut only
// shares the work out: each band's rows are the whole map's whichever way
// the rows are cut.

#ifndef FACETRIX_ROWBANDS_H_
#define FACETRIX_ROWBANDS_H_

#include <cstdint>
#include <vector>

#include "Facetrix.h"

// The `parts` + 1 rows that cut the map of `f` (its width, height, level,
// camera P and mesh) into `parts` bands (parts >= 1): 0 first, f.height
// last, never falling; band k is rows cut[k] .. cut[k + 1] - 1, and may be
// empty when the map has fewer rows than parts. With f.clusters matching
// the mesh, each band gets about as many faces as the others (each
// cluster's faces counted at the row of its box's centre) and a share of
// the rows; without, equal shares of the rows. The same record always
// gives the same cut, so that the parts of a view, each in a process of
// its own, agree on it.
std::vector<int32_t> rowBands(const CFacetrix& f, int parts);

#endif  // FACETRIX_ROWBANDS_H_

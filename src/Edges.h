// faceEdges lists the edges of a mesh's faces, for meshes whose file has
// faces only: every undirected edge once, in order of first appearance
// (faces in order, each face's corner pairs (c0, c1), (c1, c2), ...,
// (cn-1, c0)), keeping the direction in which the first face that has it
// runs along it. With `boundaryOnly`, just those of the list that exactly
// one face has (once; a face running along an edge twice counts twice).
// A pair of equal corners is no edge. Faces must name vertices below
// 2^31, as CEdge holds signed 32-bit positions; others are passed over.

#ifndef FACETRIX_EDGES_H_
#define FACETRIX_EDGES_H_

#include <vector>

#include "Mesh.h"

std::vector<CEdge> faceEdges(const CMesh& mesh, bool boundaryOnly);

#endif  // FACETRIX_EDGES_H_

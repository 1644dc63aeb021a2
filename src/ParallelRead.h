// The parallel parse of a mesh file's body, which readPLY chooses for large
// files. It reads exactly what the sequential reader reads: the same records
// in the same order, made by the same number scanner (Scan.h). It never
// reports an error itself: for a body that the sequential reader would
// refuse, and for one whose layout defeats its guesses, it declines and
// leaves the mesh as it was, and readPLY runs the sequential reader, which
// finds the error and words the message.
//
// How it works. The body is cut into shares of about `chunkBytes` bytes at
// whitespace, so that every token (a run of non-space bytes) lies in one
// share. Then, with one worker thread per core taking shares in turn:
//   1. Every share counts the tokens that start in it; a running sum gives
//      the number of each share's first token in the body.
//   2. Vertex records are tokens 0 to 3V-1, so every share parses its part
//      of them straight into the vertex sequence. The share holding token 3V
//      knows exactly where the first face starts. Every later share guesses
//      that a face starts at its first token that begins a line, and parses
//      faces from there until one would start beyond the share's end.
//   3. One thread walks the shares in order. A share's faces are taken when
//      its guessed start is exactly where the faces taken so far end; a
//      share wholly inside faces already taken is passed over; any other
//      share (a wrong guess, no line start, a parse that failed) is parsed
//      again from where the faces taken so far end. The walk stops at F
//      faces, which fixes the number of the first edge token.
//   4. Edge records are two tokens each from there on, parsed like the
//      vertices, each share its part.
// So no guess is ever trusted: a face is kept only when the faces before it
// were, and it was parsed from where they end.

#ifndef FACETRIX_PARALLELREAD_H_
#define FACETRIX_PARALLELREAD_H_

#include <cstddef>
#include <cstdint>

#include "Mesh.h"

// Parses the body [body, fileEnd) of a mesh file that begins at `fileBegin`
// and holds a NUL at `fileEnd`, with the header's counts V, F and E (a
// negative count reads no records), appending the records to `mesh`.
//
// Returns true when the whole body was read. Returns false, leaving `mesh`
// exactly as it was, when the body is too small to share out (fewer than two
// shares of readChunkBytes() bytes), when readPLY is set to one thread, for
// a face of more than 65536 corners, and whenever the sequential reader
// could fail on the body; the caller then reads the body sequentially.
bool readBodyInParallel(const char* fileBegin, const char* body, const char* fileEnd, int32_t V, int32_t F,
                        int32_t E, CMesh& mesh);

// The number of threads readPLY would use for a large body: see
// setReadThreads in Mesh.h.
int readThreads();

// The smallest file that readBodyInParallel may take on with the present
// settings (SIZE_MAX with one thread): smaller files are read ahead whole
// when they are mapped, larger ones are left to the parsing threads.
size_t parallelReadFrom();

// Test hook, not a user setting: the share size of the parallel parse, and
// so also the smallest body it takes on (two shares). Default 1 MiB; tests
// set a few bytes so that share seams fall everywhere in small files. 0
// restores the default. Takes effect for reads started afterwards.
void setReadChunkBytes(size_t bytes);
size_t readChunkBytes();

// Test hook: how many bodies the parallel parse has read to the end in this
// process (declined ones not counted), so that tests can tell it ran.
size_t parallelBodyReads();

#endif  // FACETRIX_PARALLELREAD_H_

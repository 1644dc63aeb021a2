// Linked into facetrix_plain, the benchmark's yardstick for whole runs: the
// command line with skipping and prefetching turned off before main starts.

#include "Visibility.h"

namespace {

const bool kPlain = (setPrimitiveSkipping(false), true);

}  // namespace

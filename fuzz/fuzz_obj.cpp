// The OBJ reader on arbitrary bytes: see ReaderChecks.h.

#include "MeshFormats.h"
#include "ReaderChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return checkReader(parseOBJ, data, size); }

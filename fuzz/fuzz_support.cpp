#include "fuzz_targets.h"

#include <cstdio>
#include <cstdlib>

void FuzzFail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

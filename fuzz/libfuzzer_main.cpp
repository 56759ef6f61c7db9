/*
 * Forwards each libFuzzer input to the target named by TALVEK_FUZZ_ENTRY.
 */
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return TALVEK_FUZZ_ENTRY(data, size);
}

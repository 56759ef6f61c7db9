#include "fuzz_targets.h"

#include "driver/talvek_driver.h"

#include <cstdio>
#include <cstdlib>
#include <new>

void FuzzFail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

namespace {
alignas(Talvek_CPU) unsigned char driverStorage[sizeof(Talvek_CPU)];
bool driverInUse = false;
} // namespace

FreshDriver::FreshDriver() {
    // One input at a time: a second driver at once would overwrite the first.
    if (driverInUse) FuzzFail("one FreshDriver at a time", __FILE__, __LINE__);
    driverInUse = true;
    driver_ = new (driverStorage) Talvek_CPU();
}

FreshDriver::~FreshDriver() {
    driver_->~Talvek_CPU();
    driverInUse = false;
}

// The tests' one way into a driver's private state and helpers, and into the count of an
// image's station blocks (tests, fuzzers and benchmarks only; the library never includes this
// header). Probe(d) gives the state of a driver, whether
// it is held by reference, pointer or unique_ptr.
#ifndef TALVEK_TESTS_DRIVER_PROBE_H
#define TALVEK_TESTS_DRIVER_PROBE_H

#include "driver/talvek_driver.h"

#include <memory>

class DriverProbe {
public:
    static DriverState& State(Talvek_CPU& d) { return d; }
    static void RecycleHeadEntry(Talvek_CPU& d) { d.RecycleHeadEntry(); }
    static void RecycleAllEntries(Talvek_CPU& d) { d.RecycleAllEntries(); }
    static void WriteThrough(Talvek_CPU& d, const VarInfo& var, bool mirror = false) {
        d.WriteThrough(var, mirror);
    }
    static int BlockWords(const Talvek_CPU& d) { return Talvek_CPU::BlockWords(*d.Settings()); }
    // Station blocks in an image: what a read must not add to, what a write only adds where
    // its data reaches.
    static int StationBlocks(const RegisterImage& image) { return int(image.stationBlocks.size()); }
    static int StationBlocks(Talvek_CPU& d) { return StationBlocks(State(d).image); }
};

inline DriverState& Probe(Talvek_CPU& d) {
    return DriverProbe::State(d);
}
inline DriverState& Probe(Talvek_CPU* d) {
    return DriverProbe::State(*d);
}
inline DriverState& Probe(const std::unique_ptr<Talvek_CPU>& d) {
    return DriverProbe::State(*d);
}
// Any holder that dereferences to the driver (the fuzz targets' reused driver, for one).
template <typename Holder, typename = decltype(*std::declval<const Holder&>())>
inline DriverState& Probe(const Holder& d) {
    return DriverProbe::State(*d);
}

#endif

// The integers the driver and its host exchange, by name: where the request just answered came
// from, the status of DataCom's record, the outcome of a once-read. The values are part of the
// interface and never change. Plain C++ with no dependency, so that host tools may include it.
#ifndef TALVEK_CODES_H
#define TALVEK_CODES_H

#include <cstdint>

// The list the request DataCom just answered came from: the integer hosts read right behind the
// record DataCom returns.
enum ListSource : int32_t {
    kFromReadList = 0,
    kFromWriteList = 1,
    kFromOnceReadList = 2,
    kFromNothingYet = 100, // no request built yet
};

// Status of DataCom's record. A failure is abandoned with a code of a family below, shifted by
// the owner step k (1..12) of the request.
constexpr int32_t kStatusResend = 0;     // failed, will be sent again
constexpr int32_t kStatusGood = 1;       // good answer
constexpr int32_t kStatusHostGood = 100; // good answer on the host-kind path
constexpr int32_t kFailFrame = 10;       // bad frame or checksum: 10 + k
constexpr int32_t kFailNothing = 40;     // nothing received: 40 + k
constexpr int32_t kFailLength = 70;      // wrong answer length: 70 + k
constexpr int32_t kHostKindShift = 100;  // host-kind failures: 110 + k, 140 + k, 170 + k

constexpr bool IsGoodStatus(int32_t status) {
    return status == kStatusGood || status == kStatusHostGood;
}

// Outcome handed to the notify callback when a once-read is done.
constexpr int32_t kOnceReadDone = 1;
constexpr int32_t kOnceReadFailed = 2;

#endif

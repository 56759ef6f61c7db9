// The integers the driver and its host exchange, by name: where the request just answered came
// from, the status of DataCom's record, the outcome of a once-read. They are defined once, with
// their texts, in the public talvek_cpu_codes.h; the driver's code uses them by these short names.
#ifndef TALVEK_CODES_H
#define TALVEK_CODES_H

#include "talvek_cpu_codes.h"

using talvek::cpu::kStatusGood;
using talvek::cpu::kStatusHostGood;
using talvek::cpu::kStatusResend;

using talvek::cpu::kFailFrame;
using talvek::cpu::kFailLength;
using talvek::cpu::kFailNothing;
using talvek::cpu::kHostKindShift;
using talvek::cpu::OwnerStep; // k of the failure codes: ownerId + 1 for ownerId 0..11, else 1

using talvek::cpu::ListSource;
using talvek::cpu::kFromNothingYet;
using talvek::cpu::kFromOnceReadList;
using talvek::cpu::kFromReadList;
using talvek::cpu::kFromWriteList;

using talvek::cpu::kOnceReadDone;
using talvek::cpu::kOnceReadFailed;

constexpr bool IsGoodStatus(int32_t status) {
    return talvek::cpu::IsGood(status);
}

#endif

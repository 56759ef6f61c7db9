// Talvek CPU communication driver: the integers it hands to its host, by name and with text.
//
// The status of the record DataCom returns, the list the request just answered came from (the
// integer right behind that record), and the outcome the notify callback passes. The driver
// takes its own codes from this header, so the names and texts here are the ones it produces.
//
//     const VarInfo* cur = DataCom(&answer, received);
//     if (talvek::cpu::IsAbandoned(cur->status))
//         log("abandoned: %s (%s)", talvek::cpu::CodeText(cur->status),
//             talvek::cpu::CodeAdvice(cur->status));
//
// Header only: every function is constexpr, nothing here is exported by the library. Plain
// C++17 with no dependency, so that any host may include it, with or without talvek_cpu.h.
#ifndef TALVEK_CPU_CODES_H
#define TALVEK_CPU_CODES_H

#include <cstdint>

namespace talvek {
namespace cpu {

// ---- Status of the record DataCom returns ----
//
// 1 and 100 are good; 0 means the answer failed and the request will be sent again; any other
// value means the request was abandoned, and says why. A failure code is a family base plus the
// owner step k of the request (k = ownerId + 1 for ownerId 0..11, else 1), plus 100 for a
// request of the host kind (a reqKind other than ComInfo::defaultReqKind).

constexpr int32_t kStatusResend = 0;     // failed, will be sent again
constexpr int32_t kStatusGood = 1;       // good answer
constexpr int32_t kStatusHostGood = 100; // good answer to a host-kind request

// The bases of the failure families: a failure code is base + k (+ kHostKindShift).
enum class Family : int32_t {
    kNone = 0,          // not a failure code
    kBadFrame = 10,     // shorter than 5 bytes, wrong checksum, or writeFlag neither 0 nor 1
    kNoAnswer = 40,     // nothing received although an answer was expected
    kWrongLength = 70,  // the length differs from the request's expectedLength
};
constexpr int32_t kFailFrame = int32_t(Family::kBadFrame);
constexpr int32_t kFailNothing = int32_t(Family::kNoAnswer);
constexpr int32_t kFailLength = int32_t(Family::kWrongLength);
constexpr int32_t kHostKindShift = 100; // host-kind failures: 110 + k, 140 + k, 170 + k
constexpr int32_t kOwnerSteps = 12;     // k runs from 1 to 12

// Whose request a code answers: the driver's own records (read plan, SetRegisterData) or a
// host-made record of another request kind.
enum class Owner : int32_t { kNone = 0, kDriver = 1, kHost = 2 };

// What a status value means for the host.
enum class Outcome : int32_t {
    kUnknown = 0,   // a value the driver never produces
    kGood = 1,      // the request is finished; read values are in the register image
    kResend = 2,    // the request stays queued and is handed out again
    kAbandoned = 3, // retries used up: the request is dropped, pending writes flushed
};

// One row per status value or failure family and owner. `first`..`last` is the range of codes
// (k = 1..12 for a failure family).
struct CodeInfo {
    int32_t first;
    int32_t last;
    Outcome outcome;
    Family family;
    Owner owner;
    const char* name;   // identifier for logs and programs
    const char* text;    // short phrase
    const char* meaning; // what happened
    const char* advice;  // what the host does about it
};

// What the host does about a failure family, for either owner.
inline constexpr const char* kAdviceBadFrame =
    "check the framing (ASCII or binary), the line settings and the wiring";
inline constexpr const char* kAdviceNoAnswer =
    "check the link, the station number and the answer timeout";
inline constexpr const char* kAdviceWrongLength =
    "check the framing, the block size and the timeout; late or repeated answers shift the line";

inline constexpr CodeInfo kCodes[] = {
    {kStatusResend, kStatusResend, Outcome::kResend, Family::kNone, Owner::kNone, "resend",
     "will be sent again", "the answer failed and retries are left: the request stays queued",
     "send the request ComCommunication hands out again"},
    {kStatusGood, kStatusGood, Outcome::kGood, Family::kNone, Owner::kNone, "good", "good",
     "a read answer stored in the register image, a write acknowledged, or no request outstanding",
     "none; read values are in the register image"},
    {kFailFrame + 1, kFailFrame + kOwnerSteps, Outcome::kAbandoned, Family::kBadFrame,
     Owner::kDriver, "bad_frame", "bad frame or checksum",
     "shorter than 5 bytes, a wrong checksum, or the request's writeFlag neither 0 nor 1",
     kAdviceBadFrame},
    {kFailNothing + 1, kFailNothing + kOwnerSteps, Outcome::kAbandoned, Family::kNoAnswer,
     Owner::kDriver, "no_answer", "no answer",
     "nothing received (length 0) although the request expects an answer",
     kAdviceNoAnswer},
    {kFailLength + 1, kFailLength + kOwnerSteps, Outcome::kAbandoned, Family::kWrongLength,
     Owner::kDriver, "wrong_length", "wrong answer length",
     "the length received differs from the request's expectedLength",
     kAdviceWrongLength},
    {kStatusHostGood, kStatusHostGood, Outcome::kGood, Family::kNone, Owner::kHost, "host_good",
     "good", "a host-kind answer not stored (auxA not -1), or stored while framesDone is 1",
     "none; the data is stored only for a record whose auxA is -1"},
    {kHostKindShift + kFailFrame + 1, kHostKindShift + kFailFrame + kOwnerSteps,
     Outcome::kAbandoned, Family::kBadFrame, Owner::kHost, "host_bad_frame",
     "bad frame or checksum", "as bad_frame, for a host-kind request",
     kAdviceBadFrame},
    {kHostKindShift + kFailNothing + 1, kHostKindShift + kFailNothing + kOwnerSteps,
     Outcome::kAbandoned, Family::kNoAnswer, Owner::kHost, "host_no_answer", "no answer",
     "as no_answer, for a host-kind request", kAdviceNoAnswer},
    {kHostKindShift + kFailLength + 1, kHostKindShift + kFailLength + kOwnerSteps,
     Outcome::kAbandoned, Family::kWrongLength, Owner::kHost, "host_wrong_length",
     "wrong answer length", "as wrong_length, for a host-kind request",
     kAdviceWrongLength},
};

constexpr int kCodeRows = int(sizeof kCodes / sizeof kCodes[0]);

// The index of a status value's row; -1 for a value the driver never produces. (Indices, not
// pointers, in what the header's own checks evaluate: a compiler checking null pointers at run
// time may not take a pointer's test as a constant.)
constexpr int CodeRow(int32_t status) {
    for (int i = 0; i < kCodeRows; ++i)
        if (status >= kCodes[i].first && status <= kCodes[i].last) return i;
    return -1;
}
// The row of a status value; nullptr for a value the driver never produces.
constexpr const CodeInfo* FindCode(int32_t status) {
    const int row = CodeRow(status);
    return row < 0 ? nullptr : &kCodes[row];
}

constexpr Outcome OutcomeOf(int32_t status) {
    const CodeInfo* c = FindCode(status);
    // The driver counts every value but 1 and 100 as a failure, and only 0 is resent.
    return c ? c->outcome : Outcome::kAbandoned;
}
constexpr bool IsGood(int32_t status) {
    return status == kStatusGood || status == kStatusHostGood;
}
constexpr bool WillBeResent(int32_t status) {
    return status == kStatusResend;
}
constexpr bool IsAbandoned(int32_t status) {
    return !IsGood(status) && !WillBeResent(status);
}
constexpr bool IsKnownCode(int32_t status) {
    return FindCode(status) != nullptr;
}

constexpr const char* CodeName(int32_t status) {
    const CodeInfo* c = FindCode(status);
    return c ? c->name : "unknown";
}
constexpr const char* CodeText(int32_t status) {
    const CodeInfo* c = FindCode(status);
    return c ? c->text : "failure (a code the driver does not produce)";
}
constexpr const char* CodeAdvice(int32_t status) {
    const CodeInfo* c = FindCode(status);
    return c ? c->advice : "treat it as an abandoned request";
}

// Family, owner and owner step of a failure code (kNone, kNone and 0 for any other value).
constexpr Family FamilyOf(int32_t status) {
    const int row = CodeRow(status);
    return row < 0 ? Family::kNone : kCodes[row].family;
}
constexpr Owner OwnerOf(int32_t status) {
    const int row = CodeRow(status);
    return row < 0 || kCodes[row].family == Family::kNone ? Owner::kNone : kCodes[row].owner;
}
constexpr int32_t OwnerStepOf(int32_t status) {
    const int row = CodeRow(status);
    return row < 0 || kCodes[row].family == Family::kNone ? 0 : status - kCodes[row].first + 1;
}

// The owner step of a request's ownerId: 1..12.
constexpr int32_t OwnerStep(int32_t ownerId) {
    return ownerId >= 0 && ownerId < kOwnerSteps ? ownerId + 1 : 1;
}
// The failure code the driver reports for a request of that owner and ownerId.
constexpr int32_t FailureCode(Family family, Owner owner, int32_t ownerId) {
    return (owner == Owner::kHost ? kHostKindShift : 0) + int32_t(family) + OwnerStep(ownerId);
}

constexpr const char* FamilyName(Family f) {
    return f == Family::kBadFrame      ? "bad_frame"
           : f == Family::kNoAnswer    ? "no_answer"
           : f == Family::kWrongLength ? "wrong_length"
                                       : "none";
}
constexpr const char* OwnerName(Owner o) {
    return o == Owner::kDriver ? "driver" : o == Owner::kHost ? "host" : "none";
}

// ---- The list the request DataCom just answered came from ----
// An int32_t right behind the record DataCom returns.
enum ListSource : int32_t {
    kFromReadList = 0,
    kFromWriteList = 1,
    kFromOnceReadList = 2,
    kFromNothingYet = 100, // no request built yet
};

constexpr const char* ListSourceText(int32_t source) {
    return source == kFromReadList       ? "read plan"
           : source == kFromWriteList    ? "write"
           : source == kFromOnceReadList ? "one-shot read"
           : source == kFromNothingYet   ? "no request yet"
                                         : "unknown list";
}

// ---- Outcome passed to the notify callback when a one-shot read is done ----
constexpr int32_t kOnceReadDone = 1;   // every block answered
constexpr int32_t kOnceReadFailed = 2; // its last block was abandoned

constexpr const char* OnceReadOutcomeText(int32_t outcome) {
    return outcome == kOnceReadDone     ? "done"
           : outcome == kOnceReadFailed ? "failed: a request was abandoned"
                                        : "unknown outcome";
}

// The table is in order and without overlaps, and every family has one row per owner.
namespace check {
constexpr bool Ordered() {
    for (int i = 1; i < kCodeRows; ++i)
        if (kCodes[i].first <= kCodes[i - 1].last || kCodes[i].first > kCodes[i].last)
            return false;
    return true;
}
static_assert(Ordered(), "code ranges overlap or are out of order");
static_assert(FailureCode(Family::kBadFrame, Owner::kDriver, 0) == 11 &&
                  FailureCode(Family::kWrongLength, Owner::kHost, 11) == 182 &&
                  FailureCode(Family::kNoAnswer, Owner::kDriver, 12) == 41,
              "failure codes are base + owner step (+ 100 for the host kind)");
static_assert(OwnerOf(152) == Owner::kHost && FamilyOf(152) == Family::kNoAnswer &&
                  OwnerStepOf(152) == 12,
              "a failure code tells its family, owner and owner step");
} // namespace check

} // namespace cpu
} // namespace talvek

#endif

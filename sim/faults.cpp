// Fault injection: offline stations, and the choice and application of answer faults.
#include "device_parts.h"

namespace talvek {
namespace sim {

const char* FaultName(FaultKind k) {
    switch (k) {
    case FaultKind::Drop:
        return "drop";
    case FaultKind::Corrupt:
        return "corrupt";
    case FaultKind::Truncate:
        return "truncate";
    case FaultKind::Stray:
        return "stray";
    case FaultKind::Delay:
        return "delay";
    case FaultKind::Garbage:
        return "garbage";
    case FaultKind::Offline:
        return "offline";
    }
    return "?";
}

namespace detail {

bool IsOffline(const FaultOptions& faults, OfflineState& state, Rng& rng, int station,
               uint64_t requestNo, int64_t nowMs, Stats& stats) {
    if (state.windowCounted.size() < faults.script.size())
        state.windowCounted.resize(faults.script.size(), false);
    bool offline = false;
    for (size_t i = 0; i < faults.script.size(); ++i) {
        const ScriptFault& s = faults.script[i];
        if (s.kind != FaultKind::Offline || s.station != station) continue;
        const uint64_t at = s.inMs ? uint64_t(nowMs < 0 ? 0 : nowMs) : requestNo;
        if (at < s.from || at > s.to) continue;
        offline = true;
        // A window is one period, counted when it first silences a request.
        if (!state.windowCounted[i]) {
            state.windowCounted[i] = true;
            ++stats.offlinePeriods;
        }
    }
    if (!offline) {
        auto it = state.until.find(station);
        if (it != state.until.end() && requestNo <= it->second) offline = true;
    }
    if (!offline && rng.Chance(faults.offline)) {
        const uint64_t len = uint64_t(faults.offlineRequests > 0 ? faults.offlineRequests : 1);
        state.until[station] = requestNo + len - 1;
        ++stats.offlinePeriods;
        offline = true;
    }
    if (offline) ++stats.faultOffline;
    return offline;
}

FaultChoice ChooseFault(const FaultOptions& fo, Rng& rng, uint64_t requestNo) {
    FaultChoice c;
    for (const ScriptFault& s : fo.script) {
        if (s.kind == FaultKind::Offline || requestNo < s.from || requestNo > s.to) continue;
        if (s.kind == FaultKind::Delay) {
            if (c.delayMs == 0) c.delayMs = s.delayMs > 0 ? s.delayMs : fo.delayMs;
        } else if (!c.faulted) {
            c.kind = s.kind;
            c.faulted = true;
        }
    }
    if (!c.faulted) {
        // At most one of these per answer, in this order of precedence.
        const std::pair<double, FaultKind> draws[] = {{fo.drop, FaultKind::Drop},
                                                      {fo.garbage, FaultKind::Garbage},
                                                      {fo.truncate, FaultKind::Truncate},
                                                      {fo.corrupt, FaultKind::Corrupt},
                                                      {fo.stray, FaultKind::Stray}};
        for (const auto& d : draws) {
            if (rng.Chance(d.first)) {
                c.kind = d.second;
                c.faulted = true;
                break;
            }
        }
    }
    if (c.delayMs == 0 && rng.Chance(fo.delay)) c.delayMs = fo.delayMs > 0 ? fo.delayMs : 1;
    return c;
}

bool ApplyFault(const FaultChoice& choice, Rng& rng, std::vector<uint8_t>& out, Stats& stats) {
    // A dropped answer is not also counted as delayed.
    if (choice.delayMs > 0 && !(choice.faulted && choice.kind == FaultKind::Drop))
        ++stats.faultDelay;
    if (!choice.faulted) return true;
    const size_t L = out.size();
    switch (choice.kind) {
    case FaultKind::Drop:
        ++stats.faultDrop;
        return false;
    case FaultKind::Corrupt: {
        // One of the two checksum characters becomes another hex digit.
        const size_t at = L - 3 + size_t(rng.Next() & 1);
        const int v = HexValue(out[at]);
        out[at] = uint8_t(kHex[(v + 1 + int(rng.Range(0, 14))) & 15]);
        ++stats.faultCorrupt;
        break;
    }
    case FaultKind::Truncate:
        out.resize(size_t(rng.Range(1, L - 1)));
        ++stats.faultTruncate;
        break;
    case FaultKind::Stray: {
        const size_t extra = size_t(rng.Range(1, 3));
        const bool before = rng.Next() & 1;
        uint8_t bytes[3];
        for (size_t i = 0; i < extra; ++i) bytes[i] = uint8_t(rng.Next());
        out.insert(before ? out.begin() : out.end(), bytes, bytes + extra);
        ++stats.faultStray;
        break;
    }
    case FaultKind::Garbage:
        out.resize(size_t(rng.Range(1, L + 8)));
        for (uint8_t& b : out) b = uint8_t(rng.Next());
        ++stats.faultGarbage;
        break;
    case FaultKind::Delay:
    case FaultKind::Offline:
        break;
    }
    return true;
}

} // namespace detail
} // namespace sim
} // namespace talvek

// Text formats of the simulator: fault scripts, live values and memory files.
#include "sim_core.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace talvek {
namespace sim {

namespace {

// Both ends close in on the half-open span [a, b). For text that is all whitespace, a runs up to
// b, the second loop never starts, and the result is empty.
std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// The last part is pushed before the loop ends, so n separators give n + 1 parts and empty parts
// are kept: "1,,2" gives "1", "" and "2". Empty text gives one empty part, which is why callers
// may use parts[0] without a size check.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return parts;
}

// Whole-string integer: decimal, or hexadecimal with 0x; optional sign.
bool ParseInt(const std::string& text, int64_t& value) {
    const std::string s = Trim(text);
    if (s.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    // Three refusals: out of range, no digits at all, and characters left after the number, as in
    // "12x". The caller's value stays untouched.
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    // Reject a leading zero read as octal: "010" is ten, not eight.
    if (s.size() > 1 && s[0] == '0' && s[1] != 'x' && s[1] != 'X') {
        const long long d = std::strtoll(s.c_str(), &end, 10);
        if (*end != '\0') return false;
        value = d;
        return true;
    }
    value = v;
    return true;
}

// Returns false in every case so that a parser can report and leave in one statement. A null error
// means the caller does not want the text.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// "N" or "N-M", optionally with "ms" after each number (or after the range) when allowed.
bool ParseRange(std::string text, uint64_t& from, uint64_t& to, bool allowMs, bool& inMs) {
    // The minus sign is the separator, so negative numbers cannot occur: "-5" splits into "" and
    // "5", and the empty half fails in ParseInt. An open range such as "5-" fails the same way.
    text = Trim(text);
    inMs = false;
    std::vector<std::string> ends = Split(text, '-');
    if (ends.size() > 2) return false;
    int64_t v[2] = {0, 0};
    for (size_t i = 0; i < ends.size(); ++i) {
        std::string e = Trim(ends[i]);
        if (e.size() > 2 && e.compare(e.size() - 2, 2, "ms") == 0) {
            if (!allowMs) return false;
            // One suffix on either number switches the whole range to milliseconds: "10-20ms" and
            // "10ms-20ms" both give 10, 20 and inMs true.
            inMs = true;
            e.resize(e.size() - 2);
        }
        if (!ParseInt(e, v[i]) || v[i] < 0) return false;
    }
    // A single number is a range whose two ends are equal. A reversed range such as "9-3" is
    // refused, not swapped.
    if (ends.size() == 1) v[1] = v[0];
    if (v[1] < v[0]) return false;
    from = uint64_t(v[0]);
    to = uint64_t(v[1]);
    return true;
}

} // namespace

// Items are separated by commas, and their fields by colons. They collect in a local list that
// replaces out only after the last one has parsed, so a bad item leaves the caller's script as it
// was. Blank text is a valid script with no faults. An empty item between two commas is an error,
// because its empty name matches no kind.
bool ParseFaultScript(const std::string& text, std::vector<ScriptFault>& out, std::string* error) {
    std::vector<ScriptFault> items;
    if (Trim(text).empty()) {
        out.clear();
        return true;
    }
    for (const std::string& raw : Split(text, ',')) {
        const std::string item = Trim(raw);
        std::vector<std::string> parts = Split(item, ':');
        const std::string name = Trim(parts[0]);
        ScriptFault f;
        bool inMs = false;
        // offline is handled apart from the other kinds: it alone carries a station and may count
        // in milliseconds. "offline:3:100-500ms" gives station 3, from 100, to 500 and inMs true.
        if (name == "offline") {
            int64_t station = 0;
            if (parts.size() != 3 || !ParseInt(parts[1], station) || station < 0 || station > 255)
                return Fail(error, "offline wants offline:STATION:FROM-TO, got '" + item + "'");
            if (!ParseRange(parts[2], f.from, f.to, true, inMs))
                return Fail(error, "bad range in '" + item + "'");
            f.kind = FaultKind::Offline;
            f.station = int(station);
            f.inMs = inMs;
        } else {
            if (name == "drop")
                f.kind = FaultKind::Drop;
            else if (name == "corrupt")
                f.kind = FaultKind::Corrupt;
            else if (name == "truncate")
                f.kind = FaultKind::Truncate;
            else if (name == "stray")
                f.kind = FaultKind::Stray;
            else if (name == "garbage")
                f.kind = FaultKind::Garbage;
            else if (name == "delay")
                f.kind = FaultKind::Delay;
            else
                return Fail(error, "unknown fault '" + name + "'");
            if (parts.size() != 2)
                return Fail(error, "fault wants KIND:FROM[-TO], got '" + item + "'");
            std::string range = parts[1];
            if (f.kind == FaultKind::Delay) {
                // "delay:2-4@50ms" has the range field "2-4@50ms": the text after '@' gives 50,
                // and the text before it goes on to ParseRange as "2-4". The delay may be 0 and at
                // most 3600000 ms, which is one hour.
                const size_t at = range.find('@');
                int64_t ms = 0;
                std::string msText = at == std::string::npos ? "" : Trim(range.substr(at + 1));
                if (msText.size() > 2 && msText.compare(msText.size() - 2, 2, "ms") == 0)
                    msText.resize(msText.size() - 2);
                // A missing '@' is caught here, so the substr below runs only with a real
                // position.
                if (at == std::string::npos || !ParseInt(msText, ms) || ms < 0 || ms > 3600000)
                    return Fail(error, "delay wants delay:FROM[-TO]@MS, got '" + item + "'");
                f.delayMs = int(ms);
                range = range.substr(0, at);
            }
            // With allowMs false, "drop:5ms" is refused: a range of these kinds is given in plain
            // numbers. inMs is passed only because the signature needs it.
            if (!ParseRange(range, f.from, f.to, false, inMs))
                return Fail(error, "bad range in '" + item + "'");
        }
        items.push_back(f);
    }
    out = items;
    return true;
}

// The suffixes come off from the right, '#' station first and '@' period next, and the rest is
// split at colons. "ramp:h:100:0:50:5@250ms#2" gives station 2, period 250, word 100 of area h,
// and the arguments 0, 50 and 5. Taking '@' first would leave "250ms#2" as the period. The result
// is built in v and copied to out at the end, so a failure leaves out unchanged.
bool ParseLiveValue(const std::string& text, LiveValue& out, std::string* error) {
    std::string s = Trim(text);
    LiveValue v;
    const size_t hash = s.find('#');
    if (hash != std::string::npos) {
        int64_t station = 0;
        if (!ParseInt(s.substr(hash + 1), station) || station < 0 || station > 255)
            return Fail(error, "bad station in '" + text + "'");
        // Without a '#' the station keeps the default of LiveValue. The web console reads a
        // negative station as the device's default station.
        v.station = int(station);
        s.resize(hash);
    }
    const size_t at = s.find('@');
    if (at != std::string::npos) {
        std::string ms = Trim(s.substr(at + 1));
        if (ms.size() > 2 && ms.compare(ms.size() - 2, 2, "ms") == 0) ms.resize(ms.size() - 2);
        int64_t period = 0;
        // The period is at least 1 ms and at most 86400000 ms, one day.
        if (!ParseInt(ms, period) || period < 1 || period > 86400000)
            return Fail(error, "bad period in '" + text + "'");
        v.periodMs = int(period);
        s.resize(at);
    }
    std::vector<std::string> parts = Split(s, ':');
    if (parts.size() < 3)
        return Fail(error, "live value wants KIND:AREA:ADDRESS, got '" + text + "'");
    const std::string kind = Trim(parts[0]);
    const std::string area = Trim(parts[1]);
    if (area.size() != 1 || Memory::AreaForCode(area[0]) < 0)
        return Fail(error, "unknown area '" + area + "' in '" + text + "'");
    v.code = area[0];
    // The size is in words. Each kind checks its own upper limit below, because toggle addresses
    // count bits and the others count words.
    const int64_t words = Memory::AreaWords(Memory::AreaForCode(v.code));
    std::string address = Trim(parts[2]);
    int64_t a = 0, bit = 0;
    const size_t dot = address.find('.');
    if (dot != std::string::npos) {
        // WORD.BIT is for toggle only and becomes a bit number with 16 bits to the word: "5.3"
        // gives 5 * 16 + 3 = 83. A toggle address without a dot is taken as a bit number already.
        if (kind != "toggle" || !ParseInt(address.substr(0, dot), a) ||
            !ParseInt(address.substr(dot + 1), bit) || bit < 0 || bit > 15 || a < 0)
            return Fail(error, "bad address in '" + text + "'");
        a = a * 16 + bit;
    } else if (!ParseInt(address, a) || a < 0) {
        return Fail(error, "bad address in '" + text + "'");
    }
    v.address = a;
    std::vector<int64_t> args;
    for (size_t i = 3; i < parts.size(); ++i) {
        int64_t x = 0;
        // The limits span the full distance between two 16-bit words in both directions, so a
        // counter may step down. They also make the casts to int below lossless.
        if (!ParseInt(parts[i], x) || x < -65535 || x > 65535)
            return Fail(error, "bad number in '" + text + "'");
        args.push_back(x);
    }
    if (kind == "counter") {
        v.kind = LiveKind::Counter;
        if (args.size() > 1) return Fail(error, "counter wants counter:AREA:WORD[:STEP]");
        if (!args.empty()) v.step = int(args[0]);
        if (a >= words) return Fail(error, "address outside the area in '" + text + "'");
    } else if (kind == "ramp") {
        v.kind = LiveKind::Ramp;
        if (args.size() < 2 || args.size() > 3)
            return Fail(error, "ramp wants ramp:AREA:WORD:MIN:MAX[:STEP]");
        v.minValue = int(args[0]);
        v.maxValue = int(args[1]);
        if (args.size() == 3) v.step = int(args[2]);
        // MIN may equal MAX. The step is checked even when the text gives none, so the default of
        // LiveValue has to pass this test too.
        if (v.minValue < 0 || v.maxValue > 65535 || v.minValue > v.maxValue || v.step < 1)
            return Fail(error, "ramp wants 0 <= MIN <= MAX <= 65535 and STEP >= 1");
        if (a >= words) return Fail(error, "address outside the area in '" + text + "'");
    } else if (kind == "toggle") {
        v.kind = LiveKind::Toggle;
        if (!args.empty()) return Fail(error, "toggle wants toggle:AREA:BIT");
        if (a >= 16 * words) return Fail(error, "bit outside the area in '" + text + "'");
    } else {
        return Fail(error, "unknown live value kind '" + kind + "'");
    }
    out = v;
    return true;
}

// Lines are "AREA:ADDRESS = VALUE..." or "station N", which holds for the lines after it; until
// then the device's default station is used. Values are written as their line is read, so when a
// later line fails, the earlier writes stay in the device.
bool LoadMemoryText(Device& device, const std::string& text, std::string* error) {
    int station = device.GetOptions().defaultStation;
    int lineNo = 0;
    // Editors on some systems start a UTF-8 file with a byte order mark: it is no content.
    const std::string body = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text;
    for (const std::string& raw : Split(body, '\n')) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the one an editor shows.
        ++lineNo;
        std::string line = raw;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        // Trimming also removes the '\r' left by Windows line ends, since the text is split at
        // '\n' only.
        line = Trim(line);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (line.compare(0, 8, "station ") == 0) {
            int64_t s = 0;
            if (!ParseInt(line.substr(8), s) || s < 0 || s > 255)
                return Fail(error, where + "bad station");
            station = int(s);
            continue;
        }
        const size_t eq = line.find('=');
        const size_t colon = line.find(':');
        if (eq == std::string::npos || colon == std::string::npos || colon > eq)
            return Fail(error, where + "expected AREA:ADDRESS = VALUE...");
        const std::string area = Trim(line.substr(0, colon));
        if (area.size() != 1 || Memory::AreaForCode(area[0]) < 0)
            return Fail(error, where + "unknown area '" + area + "'");
        const char code = area[0];
        std::string address = Trim(line.substr(colon + 1, eq - colon - 1));
        std::vector<int64_t> values;
        std::string rest = line.substr(eq + 1);
        size_t i = 0;
        // Each round skips blanks and takes one word of text. Trailing blanks end with j == i and
        // add nothing.
        while (i < rest.size()) {
            while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
            size_t j = i;
            while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
            if (j > i) {
                int64_t v = 0;
                if (!ParseInt(rest.substr(i, j - i), v))
                    return Fail(error, where + "bad value '" + rest.substr(i, j - i) + "'");
                values.push_back(v);
            }
            i = j;
        }
        if (values.empty()) return Fail(error, where + "no value");
        Memory& mem = device.StationMemory(station);
        const size_t dot = address.find('.');
        // Areas l and m are bit areas: their addresses are bit numbers.
        const bool bits = dot != std::string::npos || code == 'l' || code == 'm';
        int64_t a = 0;
        if (dot != std::string::npos) {
            int64_t w = 0, b = 0;
            if (!ParseInt(address.substr(0, dot), w) || !ParseInt(address.substr(dot + 1), b) ||
                w < 0 || b < 0 || b > 15)
                return Fail(error, where + "bad address '" + address + "'");
            a = w * 16 + b;
        } else if (!ParseInt(address, a) || a < 0) {
            return Fail(error, where + "bad address '" + address + "'");
        }
        // Values after the first go to the following addresses. In bit mode the count runs on into
        // the next word: "h:5.15 = 1 1" sets bits 95 and 96, that is bit 15 of word 5 and bit 0 of
        // word 6.
        for (size_t k = 0; k < values.size(); ++k) {
            const int64_t v = values[k];
            bool ok = false;
            if (bits) {
                if (v != 0 && v != 1) return Fail(error, where + "a bit is 0 or 1");
                ok = mem.WriteBitAt(code, a + int64_t(k), v == 1);
            } else {
                // Both signed and unsigned spellings are accepted; the cast stores -1 as 65535.
                if (v < -32768 || v > 65535) return Fail(error, where + "a word is 16 bits");
                ok = mem.WriteWordAt(code, a + int64_t(k), uint16_t(v));
            }
            if (!ok) return Fail(error, where + "address outside the area");
        }
    }
    return true;
}

} // namespace sim
} // namespace talvek

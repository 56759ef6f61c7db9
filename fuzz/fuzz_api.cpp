// The whole exported interface in random call sequences, against a small model of the device.
//
// A fresh driver per input. The input is a script: settings changes, callbacks, host records
// added to the three lists, plan rebuilds (also while a request is outstanding), screen reads
// and writes, address conversions, changes of device memory, and polling steps whose answers
// the model device makes from the request frame the driver handed out, or fault answers that
// no device would send (nothing, a wrong length, a wrong checksum).
//
// Checked after every answer: a request answered well and stored leaves in the image, as the
// screens read it with GetRegisterData, the model device's memory at the addresses the request
// named; a write the device took changed only the words, area and station the request named;
// no fault answer passes for a good one; the record DataCom returns describes the request just
// answered; list and queue limits hold; a list whose head can never be sent does not hold up
// the lists for good.
//
// TALVEK_FUZZ_TRACE set in the environment prints every step: for reading a finding.
#include "driver/talvek_driver.h"
#include "fuzz_targets.h"
#include "tests/driver_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// Faults once open, now checked like the rest (their inputs are kept in regressions/api/):
// - a binary request for a station outside 0..255 went out with the station's low byte
//   (station-beyond-one-byte);
// - an ASCII frame carries a byte address of 24 bits, so a word from 2^23 on (or a negative
//   one) went out as another word (ascii-read-beyond-24-bits, ascii-write-beyond-24-bits).
// - a binary write's count went out cut to two bytes (binary-write-count-beyond-two-bytes).
// The builders now refuse such records, so both flags stay off.
constexpr bool kStationCutOpen = false;
constexpr bool kAsciiWrapOpen = false;

// ---- The model device ----

// Eleven areas: h i j k n o a b c l m, sizes in words.
constexpr int kAreas = 11;
constexpr int kAreaWords[kAreas] = {2048,  2048, 11264, 2048, 2048, 128,
                                    32768, 2048, 2048,  2048, 2048};
constexpr char kAreaCode[kAreas + 1] = "hijknoabclm";
// Area of register types 0..16 (bit types h i j k n a l m, word types h i j k n a b c o).
constexpr int kTypeArea[17] = {0, 1, 2, 3, 4, 6, 9, 10, 0, 1, 2, 3, 4, 6, 7, 8, 5};

FUZZ_HARNESS int AreaOfType(int64_t regType) {
    return regType >= 0 && regType <= 16 ? kTypeArea[regType] : -1;
}
FUZZ_HARNESS int AreaOfCode(char code) {
    for (int a = 0; a < kAreas; ++a)
        if (kAreaCode[a] == code) return a;
    return -1;
}
FUZZ_HARNESS bool BitArea(int area) {
    return area >= 0 && area != 5 && area != 7 && area != 8; // not o, b, c
}
FUZZ_HARNESS bool WordArea(int area) {
    return area >= 0 && area != 9 && area != 10; // not l, m
}

FUZZ_HARNESS uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Memory per station. Words never written hold a value derived from the seed, the station,
// the area and the address: a value taken from the wrong word or station shows as different.
// ASCII frames carry no station: they reach the memory of the device on the line, kept as
// station kLine.
class ModelDevice {
public:
    static constexpr int kLine = 1000;

    explicit ModelDevice(uint64_t seed) : seed_(seed) {}

    FUZZ_HARNESS uint16_t Word(int station, int area, int64_t word) const {
        const uint64_t key = Key(station, area, word);
        const auto it = written_.find(key);
        return it != written_.end() ? it->second : uint16_t(Mix(seed_ ^ key));
    }
    FUZZ_HARNESS void SetWord(int station, int area, int64_t word, uint16_t value) {
        written_[Key(station, area, word)] = value;
    }

    // The answer to a request frame, as the device would send it; false when the device sends
    // nothing (a frame it cannot take: bad checksum, unknown command, area or address).
    FUZZ_HARNESS bool Answer(const QByteArray& frame, QByteArray& answer) {
        written = Written{};
        const uint8_t* f = reinterpret_cast<const uint8_t*>(frame.constData());
        const int64_t n = frame.size();
        if (n >= 14 && f[0] == 0x02 && f[n - 1] == 0x03 && f[2] != 0x01) return Ascii(f, n, answer);
        if (n >= 22) return Binary(f, n, answer);
        return false;
    }

private:
    FUZZ_HARNESS static uint64_t Key(int station, int area, int64_t word) {
        return (uint64_t(uint32_t(station)) << 40) | (uint64_t(area) << 32) | uint32_t(word);
    }
    FUZZ_HARNESS static int Hex(uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    FUZZ_HARNESS static bool Byte(const uint8_t* p, unsigned& v) {
        const int hi = Hex(p[0]), lo = Hex(p[1]);
        if (hi < 0 || lo < 0) return false;
        v = unsigned(hi * 16 + lo);
        return true;
    }
    FUZZ_HARNESS static void Reply(char command, const std::vector<uint16_t>& words,
                                   QByteArray& answer) {
        answer.resize(int(4 * words.size() + 5));
        char* a = answer.data();
        a[0] = 0x02;
        a[1] = command;
        static const char kHex[] = "0123456789ABCDEF";
        for (size_t i = 0; i < words.size(); ++i) {
            const unsigned lo = words[i] & 0xFF, hi = words[i] >> 8;
            a[2 + 4 * i] = kHex[lo >> 4];
            a[3 + 4 * i] = kHex[lo & 15];
            a[4 + 4 * i] = kHex[hi >> 4];
            a[5 + 4 * i] = kHex[hi & 15];
        }
        const int length = int(answer.size());
        unsigned sum = 0;
        for (int i = 1; i <= length - 4; ++i) sum += uint8_t(a[i]);
        a[length - 3] = kHex[(sum >> 4) & 15];
        a[length - 2] = kHex[sum & 15];
        a[length - 1] = 0x03;
    }

    FUZZ_HARNESS bool Ascii(const uint8_t* f, int64_t n, QByteArray& answer) {
        unsigned sum = 0;
        for (int64_t i = 1; i < n - 3; ++i) sum += f[i];
        unsigned check = 0;
        if (!Byte(f + n - 3, check) || check != (sum & 0xFF)) return false;
        const uint8_t cmd = f[1];
        const int area = AreaOfCode(char(f[2]));
        unsigned a0 = 0, a1 = 0, a2 = 0, field = 0;
        if (area < 0 || !Byte(f + 3, a0) || !Byte(f + 5, a1) || !Byte(f + 7, a2) ||
            !Byte(f + 9, field))
            return false;
        const int64_t byteAddress = a0 | a1 << 8 | a2 << 16;
        if (byteAddress & 1) return false;
        const int64_t word = byteAddress / 2;
        const int st = kLine;
        if (cmd == 'r') {
            if (n != 14 || (field & 1)) return false;
            const int64_t words = field == 0 ? (zeroCount_ ? 128 : 0) : field / 2;
            if (word + words > kAreaWords[area]) return false;
            std::vector<uint16_t> w(static_cast<size_t>(words));
            for (int64_t i = 0; i < words; ++i) w[size_t(i)] = Word(st, area, word + i);
            Reply('r', w, answer);
            return true;
        }
        if (cmd == 'o' || cmd == 'n') {
            unsigned high = 0;
            if (n != 16 || !BitArea(area) || !Byte(f + 11, high) || word >= kAreaWords[area])
                return false;
            const uint16_t mask = uint16_t(field | high << 8);
            const uint16_t w = Word(st, area, word);
            SetWord(st, area, word, cmd == 'o' ? uint16_t(w | mask) : uint16_t(w & mask));
            written = {true, st, area, word, word + 1};
            Reply(char(cmd), {}, answer);
            return true;
        }
        if (cmd == 'w') {
            if (!WordArea(area) || (n - 14) % 4 != 0) return false;
            const int64_t words = (n - 14) / 4;
            if (((2 * words) & 0xFF) != field || word + words > kAreaWords[area]) return false;
            std::vector<uint16_t> w(static_cast<size_t>(words));
            for (int64_t i = 0; i < words; ++i) {
                unsigned lo = 0, hi = 0;
                if (!Byte(f + 11 + 4 * i, lo) || !Byte(f + 13 + 4 * i, hi)) return false;
                w[size_t(i)] = uint16_t(lo | hi << 8);
            }
            for (int64_t i = 0; i < words; ++i) SetWord(st, area, word + i, w[size_t(i)]);
            written = {true, st, area, word, word + words};
            Reply('w', {}, answer);
            return true;
        }
        return false;
    }

    FUZZ_HARNESS bool Binary(const uint8_t* f, int64_t n, QByteArray& answer) {
        unsigned sum = 0;
        for (int64_t i = 0; i < n - 1; ++i) sum += f[i];
        if (f[n - 1] != (sum & 0xFF) || f[0] != (n & 0xFF)) return false;
        const auto be = [f](int at, int width) FUZZ_HARNESS {
            uint32_t v = 0;
            for (int i = 0; i < width; ++i) v = v << 8 | f[at + i];
            return v;
        };
        const unsigned writeFlag = f[2];
        const int st = f[4];
        const int area = AreaOfType(int16_t(uint16_t(be(5, 2))));
        const bool bitType = int16_t(uint16_t(be(5, 2))) <= 7;
        const int64_t address = int32_t(be(7, 4));
        const int64_t count = be(11, 2);
        const int64_t data = n - 22;
        if (area < 0 || writeFlag > 1) return false;
        if (writeFlag == 0) {
            // Reads name words for every type: a bit-type read covers whole words.
            if (data != 0 || address < 0 || address + count > kAreaWords[area]) return false;
            std::vector<uint16_t> w(static_cast<size_t>(count));
            for (int64_t i = 0; i < count; ++i) w[size_t(i)] = Word(st, area, address + i);
            Reply('R', w, answer);
            return true;
        }
        if (bitType) {
            // Bit address, count bits, one data byte per bit: 1 sets, anything else clears.
            if (data != count || address < 0 || address + count > 16 * int64_t(kAreaWords[area]))
                return false;
            for (int64_t i = 0; i < count; ++i) {
                const int64_t b = address + i;
                const uint16_t mask = uint16_t(1u << (b % 16));
                const uint16_t w = Word(st, area, b / 16);
                SetWord(st, area, b / 16,
                        f[21 + i] == 1 ? uint16_t(w | mask) : uint16_t(w & ~mask));
            }
            written = {true, st, area, address / 16,
                       count > 0 ? (address + count - 1) / 16 + 1 : address / 16};
        } else {
            if (data != 2 * count || address < 0 || address + count > kAreaWords[area])
                return false;
            for (int64_t i = 0; i < count; ++i)
                SetWord(st, area, address + i, uint16_t(f[21 + 2 * i] | f[22 + 2 * i] << 8));
            written = {true, st, area, address, address + count};
        }
        Reply('W', {}, answer);
        return true;
    }

public:
    bool zeroCount_ = true;
    // The words the last frame wrote: station, area, [first, end).
    struct Written {
        bool any;
        int station, area;
        int64_t first, end;
    } written{};

private:
    uint64_t seed_;
    std::unordered_map<uint64_t, uint16_t> written_;
};

// ---- Random host records ----

FUZZ_HARNESS QString Text(FuzzInput& in) {
    // Mostly a plain address; now and then any short text of the characters that matter.
    const uint8_t sel = in.Byte();
    if (sel < 160) return QString::number(in.SmallOrAny(300));
    if (sel < 200) {
        const int word = in.Byte() % 128;
        return QString::number(word) + QLatin1Char("0123456789ABCDEF"[in.Byte() % 16]);
    }
    static const char alphabet[] = "0123456789ABCDEFG-x ";
    const int n = in.Byte() % 7;
    QString t;
    for (int i = 0; i < n; ++i) t += QLatin1Char(alphabet[in.Byte() % (sizeof alphabet - 1)]);
    return t;
}

FUZZ_HARNESS int RegType(FuzzInput& in) {
    const uint8_t b = in.Byte();
    return b < 250 ? b % 17 : int(b) - 260; // mostly 0..16, now and then -10..-5
}

FUZZ_HARNESS int Count(FuzzInput& in, int m) {
    // Up to a few requests' worth mostly, some more now and then, any int rarely.
    const uint8_t sel = in.Byte();
    if (sel < 200) return in.Byte() % (2 * m + 2);
    if (sel < 245) return in.Byte() % (8 * m + 1);
    return in.Int32();
}

FUZZ_HARNESS VarInfo Record(FuzzInput& in, const ComInfo& info, int writeFlag) {
    VarInfo v{};
    v.ownerId = in.Byte() % 14 - 1;
    v.itemId = in.Byte() % 4;
    v.writeFlag = (in.Byte() & 7) == 0 ? 1 - writeFlag : writeFlag;
    v.framing = info.binaryMode;
    v.reqKind = (in.Byte() & 3) == 0 ? 7 : info.defaultReqKind;
    v.regType = RegType(in);
    v.addressText = Text(in);
    const int p = ConvertAddress(v.regType, v.addressText);
    v.address =
        (in.Byte() & 15) == 0
            ? in.Int32()
            : (p < 0 ? 0 : (v.regType <= 7 && v.regType >= 0 && writeFlag == 0 ? p >> 4 : p));
    v.station = (in.Byte() & 7) == 0 ? in.SmallOrAny(300) : in.Byte() % 3;
    v.count = Count(in, info.maxBlockWords < 1 ? 1 : info.maxBlockWords);
    v.auxA = (in.Byte() & 1) ? -1 : 0;
    if (writeFlag) {
        const int n = in.Byte() % 40;
        v.data = QByteArray(n, '\0');
        for (int i = 0; i < n; ++i)
            v.data[i] = char(in.Byte() % 4 == 0 ? in.Byte() : in.Byte() & 1);
    }
    return v;
}

// ---- Callbacks ----

struct Calls {
    int notify = 0;
    int list = 0;
};
Calls* g_calls = nullptr;

void Notify(int32_t, int32_t, int32_t, int32_t outcome) {
    FUZZ_CHECK(outcome == 1 || outcome == 2);
    if (g_calls) ++g_calls->notify;
}
void ListCb(QList<VarInfo>* list, int32_t, int32_t one) {
    FUZZ_CHECK(list && list->isEmpty() && one == 1);
    if (g_calls) ++g_calls->list;
}

// Whether `length` bytes are, by the answer's form alone, a whole answer: their two checksum
// characters are the upper-case byte sum of the body. Bytes cut from a longer answer can be one
// by chance, and then no check of the driver's can tell them from a device's answer.
FUZZ_HARNESS bool ChecksumHolds(const QByteArray& a, int length) {
    if (length < 5 || length > a.size()) return false;
    unsigned sum = 0;
    for (int i = 1; i <= length - 4; ++i) sum += uint8_t(a.at(i));
    const char* hex = "0123456789ABCDEF";
    return a.at(length - 3) == hex[(sum >> 4) & 15] && a.at(length - 2) == hex[sum & 15];
}

FUZZ_HARNESS bool KnownStatus(int s) {
    if (s == 0 || s == 1 || s == 100) return true;
    for (int base : {10, 40, 70, 110, 140, 170})
        if (s > base && s <= base + 12) return true;
    return false;
}

// The words GetRegisterData shows for `words` words from `word` of a register type and station,
// read word-wise for word types and bit-wise for bit types; false when the read is refused.
FUZZ_HARNESS bool ShownWords(Talvek_CPU& d, int regType, int station, int64_t word, int words,
                             std::vector<uint16_t>& out) {
    out.assign(size_t(words), 0);
    QByteArray bytes;
    if (regType >= 8) {
        const QString text = QString::number(word);
        if (d.GetRegisterData(regType, &text, station, &bytes, words) != 1) return false;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.constData());
        for (int i = 0; i < words; ++i) out[size_t(i)] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
        return true;
    }
    const QString text =
        regType <= 5 ? QString::number(word) + QLatin1Char('0') : QString::number(16 * word);
    if (d.GetRegisterData(regType, &text, station, &bytes, 16 * words) != 1) return false;
    const char* bit = bytes.constData();
    for (int i = 0; i < words; ++i) {
        unsigned w = 0;
        for (int b = 0; b < 16; ++b) w |= unsigned(bit[16 * i + b] == 1) << b;
        out[size_t(i)] = uint16_t(w);
    }
    return true;
}

// A short host variable list for ReCreatReadVarList.
struct HostItems {
    std::vector<ReadVarItem> items;
    QList<ReadVarItem*> list;
    FUZZ_HARNESS void Make(FuzzInput& in, int m) {
        items.assign(in.Byte() % 12, ReadVarItem{});
        list.clear();
        for (ReadVarItem& item : items) {
            item.regType = uint8_t(in.Byte() % 20);
            item.station = uint8_t(in.Byte() % 3);
            item.addressText = Text(in);
            item.count = Count(in, m) % (64 * m); // bounded plan size per input
            list.append(&item);
        }
    }
};

// With TALVEK_FUZZ_TRACE set, every step is printed: for reading a finding.
FUZZ_HARNESS bool Tracing() {
    static const bool on = std::getenv("TALVEK_FUZZ_TRACE") != nullptr;
    return on;
}
FUZZ_HARNESS void TraceRecord(const char* what, const VarInfo& v) {
    if (!Tracing()) return;
    std::fprintf(stderr,
                 "  %s type %d addr %d count %d station %d write %d kind %d owner %d item %d auxA "
                 "%d data %d\n",
                 what, v.regType, v.address, v.count, v.station, v.writeFlag, v.reqKind, v.ownerId,
                 v.itemId, v.auxA, int(v.data.size()));
}

} // namespace

int FuzzApi(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    FreshDriver d;
    const uint32_t seed = uint32_t(in.Int32());
    ModelDevice device(uint64_t(seed) << 8 | in.Byte());
    device.zeroCount_ = in.Byte() & 1;
    Calls calls;
    g_calls = &calls;

    ComInfo info{};
    const uint8_t mode = in.Byte();
    info.maxBlockWords = 1 + in.Byte() % 40;
    info.perVarStation = mode & 1;
    info.binaryMode = (mode >> 1) & 1;
    info.defaultStation = in.Byte() % 3;
    info.retryLimit = in.Byte() % 3;
    info.defaultReqKind = 3;
    info.writeMode = (mode & 4) ? 0 : 2;
    info.hostHandle = 77;
    const bool early = mode & 8; // some calls before SetComInfo: they must be harmless
    if (!early) d->SetComInfo(&info);
    if (mode & 16) d->RegistCallBackFuncIntf(Notify, ListCb);

    HostItems host;
    int idleWithWork = 0; // ComCommunication calls in a row that gave nothing while lists had work
    for (int step = 0; step < 64 && in.Remaining() > 0; ++step) {
        if (early && step == 8) d->SetComInfo(&info);
        const uint8_t op = in.Byte() % 24;
        if (Tracing())
            std::fprintf(
                stderr,
                "step %d op %d: binary %d station mode %d m %d writeMode %d lists r%d w%d o%d\n",
                step, op, info.binaryMode, info.perVarStation, info.maxBlockWords, info.writeMode,
                int(Probe(d).readList.size()), int(Probe(d).writeList.size()), int(Probe(d).onceReadList.size()));
        switch (op) {
        case 0: { // settings the host changes while running
            const uint8_t what = in.Byte();
            if (what & 1) info.binaryMode = !info.binaryMode;
            if (what & 2) info.perVarStation = !info.perVarStation;
            if (what & 4)
                info.maxBlockWords = (what & 8) ? int32_t(int8_t(in.Byte())) : 1 + in.Byte() % 40;
            if (what & 16) info.writeMode = info.writeMode == 2 ? 0 : 2;
            if (what & 32) info.retryLimit = in.Byte() % 4;
            if (what & 64) info.defaultStation = in.Byte() % 3;
            if (what & 128) d->SetComInfo(&info);
            break;
        }
        case 1:
            if (in.Byte() & 1)
                d->RegistCallBackFuncIntf(Notify, ListCb);
            else
                d->RegistCallBackFuncIntf(nullptr, nullptr);
            break;
        case 2:
            if (Probe(d).readList.size() < 64) d->AddListReadVar(Record(in, info, 0));
            break;
        case 3: {
            const VarInfo v = Record(in, info, 1);
            const int m = in.Byte() & 1;
            if (m == 0 || Probe(d).writeList.size() < 64) d->AddListWriteVar(v, m);
            break;
        }
        case 4: {
            VarInfo v = Record(in, info, 0);
            // Bounded list work per call: each piece is compared with every waiting once-read.
            v.count %= 16 * (info.maxBlockWords < 1 ? 1 : info.maxBlockWords);
            const int m = in.Byte() & 1;
            // The export adds nothing through the filtered add before SetComInfo.
            if ((m == 0 && Probe(d).comInfo) || (m == 1 && Probe(d).onceReadList.size() < 64))
                d->AddListOnceReadVar(v, m);
            break;
        }
        case 5:
            host.Make(in, info.maxBlockWords < 1 ? 1 : info.maxBlockWords);
            // The export builds nothing before SetComInfo.
            if (Probe(d).comInfo) d->ReCreatReadVarList((in.Byte() & 15) ? &host.list : nullptr);
            break;
        case 6: { // a screen reads
            const int regType = RegType(in);
            const QString text = Text(in);
            const int station = in.Byte() % 3;
            const int count = Count(in, 16) % 512;
            QByteArray out;
            const int r = d->GetRegisterData(regType, &text, station, &out, count);
            FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 7: { // a screen writes
            const int regType = RegType(in);
            const QString text = Text(in);
            QByteArray values(in.Byte() % 48, '\0');
            for (int i = 0; i < values.size(); ++i)
                values[i] = char(in.Byte() & 3 ? in.Byte() & 1 : in.Byte());
            int count = Count(in, info.maxBlockWords < 1 ? 1 : info.maxBlockWords);
            // Bounded work per call: each piece is queued, and mirrored while answers fail.
            const int most = 64 * (info.maxBlockWords < 1 ? 1 : info.maxBlockWords);
            if (count > most || count < -most) count %= most;
            const int station = in.Byte() % 3;
            const int owner = in.Byte() % 14 - 1;
            const int item = in.Byte() % 4;
            d->SetRegisterData(&text, regType, &text, station, &values, count, owner, item);
            break;
        }
        case 8: { // address conversion, flash values, finish flag
            const int regType = RegType(in);
            const QString text = Text(in);
            FUZZ_CHECK(ConvertAddress(regType, text) == ConvertAddress(regType, text));
            const int first = in.Byte(), second = in.Byte(), third = in.Byte();
            d->FlashLocalRegister(first, second, third);
            FUZZ_CHECK(d->QueryFinishFlag() == 1);
            break;
        }
        case 9: { // the device's memory changes by itself
            const int area = in.Byte() % kAreas;
            const int station = (in.Byte() & 1) ? ModelDevice::kLine : in.Byte() % 3;
            const int word = in.Byte() % 64;
            device.SetWord(station, area, word, uint16_t(in.Int32()));
            break;
        }
        default: { // one polling step
            const int waiting = int(Probe(d).writeList.size() + Probe(d).onceReadList.size());
            RequestEntry* e = d->ComCommunication();
            if (!e) {
                const int left = int(Probe(d).writeList.size() + Probe(d).onceReadList.size());
                // A pass may end with nothing sent (the bursts reset), and a head that gives
                // no frame is dropped; a second call in a row that neither sends nor drops
                // while the lists have work means a head that holds up its list for good.
                idleWithWork = left < waiting || left == 0 || !Probe(d).comInfo ? 0 : idleWithWork + 1;
                FUZZ_CHECK(idleWithWork < 2);
                break;
            }
            idleWithWork = 0;
            FUZZ_CHECK(e == &Probe(d).requestQueue.front());
            FUZZ_CHECK(Probe(d).requestQueue.size() == 1);
            FUZZ_CHECK(e->frameLength == e->frame.size());
            FUZZ_CHECK(d->ComCommunication() == e); // an outstanding request is handed out again
            const RequestEntry sent = *e;
            TraceRecord("sent", sent.var);

            // Now and then the plan is rebuilt while the request is outstanding.
            if ((in.Byte() & 7) == 0 && Probe(d).comInfo) {
                host.Make(in, info.maxBlockWords < 1 ? 1 : info.maxBlockWords);
                d->ReCreatReadVarList(&host.list);
                if (Tracing())
                    std::fprintf(stderr, "  plan rebuilt: %d entries\n", int(Probe(d).readList.size()));
            }

            QByteArray answer;
            const bool answered = device.Answer(sent.frame, answer);
            const uint8_t fault = in.Byte();
            int length = answer.size();
            bool sound = answered; // the answer is the device's own
            if (fault >= 200) {
                sound = false;
                switch (fault % 5) {
                case 0: // nothing arrived
                    answer.clear();
                    length = 0;
                    break;
                case 1: // cut short
                    if (length > 0) length = answer.size() - 1 - in.Byte() % answer.size();
                    answer.truncate(length);
                    break;
                case 2: { // stray bytes after it
                    const int n = 1 + in.Byte() % 3;
                    answer.append(QByteArray(n, char(in.Byte())));
                    length = answer.size();
                    break;
                }
                case 3: // a checksum character that does not match
                    if (answer.size() >= 5) {
                        char* c = answer.data() + answer.size() - 2;
                        *c = *c == '0' ? '1' : '0';
                    }
                    break;
                default: // a null answer
                    break;
                }
            }
            const bool nullAnswer = fault >= 200 && fault % 5 == 4;

            // What the screens show for the request's words before the answer.
            const int64_t words = sent.dataLength > 0 ? sent.dataLength / 4 : 0;
            const bool driverKind = sent.var.reqKind == info.defaultReqKind;
            const bool stores = words > 0 &&
                                (driverKind ? sent.var.writeFlag == 0 : sent.var.auxA == -1) &&
                                !(info.perVarStation && sent.var.regType == 16);
            const int area = AreaOfType(sent.var.regType);
            const bool ascii = sent.frame.size() >= 14 && sent.frame.at(0) == 0x02 &&
                               sent.frame.at(sent.frame.size() - 1) == 0x03 &&
                               sent.frame.at(2) != 0x01;
            const bool checkable = stores && area >= 0 && words <= 4096 && sent.var.address >= 0 &&
                                   int64_t(sent.var.address) + words <= (int64_t(1) << 27);
            // Needed only for words the device does not have, which only station blocks show.
            std::vector<uint16_t> before;
            if (checkable && info.perVarStation &&
                (int64_t(sent.var.address) + words > kAreaWords[area] ||
                 (!ascii && (sent.var.station < 0 || sent.var.station > 255))))
                ShownWords(*d, sent.var.regType, sent.var.station, sent.var.address, int(words),
                           before);

            const VarInfo* cur = d->DataCom(nullAnswer ? nullptr : &answer, length);
            if (Tracing()) {
                std::fprintf(stderr, "  answer %d bytes (expected %d), fault %d, status %d\n",
                             length, sent.expectedLength, fault >= 200 ? fault % 5 : -1,
                             cur->status);
                TraceRecord("current", *cur);
            }
            FUZZ_CHECK(cur == &Probe(d).current);
            FUZZ_CHECK(KnownStatus(cur->status));
            FUZZ_CHECK(cur->data.isEmpty());
            FUZZ_CHECK(Probe(d).requestQueue.size() <= 1);
            const bool good = cur->status == 1 || cur->status == 100;
            // No fault answer passes, unless what is left of it has, by chance, the length
            // and the checksum of a whole answer to this request; the device's own passes
            // unless its length differs from what the request expects (a count its frame
            // could not carry).
            const bool formed = !nullAnswer && length == sent.expectedLength &&
                                ChecksumHolds(answer, length);
            if (!sound && !formed) FUZZ_CHECK(!good);
            if (sound && length == sent.expectedLength) FUZZ_CHECK(good);
            if (cur->status != 0) {
                // The record returned describes the request answered (or abandoned).
                FUZZ_CHECK(cur->regType == sent.var.regType && cur->address == sent.var.address &&
                           cur->count == sent.var.count && cur->station == sent.var.station &&
                           cur->ownerId == sent.var.ownerId && cur->itemId == sent.var.itemId &&
                           cur->writeFlag == sent.var.writeFlag);
            }

            // A write the device took changed only the words the request named, of its area
            // and station.
            if (good && device.written.any && device.written.end > device.written.first) {
                const ModelDevice::Written& w = device.written;
                const bool bits = sent.var.regType >= 0 && sent.var.regType <= 7;
                int64_t first = sent.var.address, end = int64_t(sent.var.address) + sent.var.count;
                if (bits && ascii) {
                    first = sent.var.address / 16; // rounded toward zero, as the frame does
                    end = first + 1;
                } else if (bits) {
                    first = int64_t(sent.var.address) >> 4;
                    end = (int64_t(sent.var.address) + sent.var.count - 1 + 16) / 16;
                }
                const bool wrapOpen =
                    kAsciiWrapOpen && ascii && (first < 0 || end > (int64_t(1) << 23));
                const bool stationOpen =
                    kStationCutOpen && !ascii && (sent.var.station < 0 || sent.var.station > 255);
                if (!wrapOpen && !stationOpen) {
                    FUZZ_CHECK(w.area == AreaOfType(sent.var.regType));
                    FUZZ_CHECK(w.first >= first && w.end <= end);
                    if (!ascii) FUZZ_CHECK(w.station == sent.var.station);
                }
            }

            // A good answer that was stored: the screens see the device's words.
            if (good && checkable) {
                std::vector<uint16_t> shown;
                if (ShownWords(*d, sent.var.regType, sent.var.station, sent.var.address, int(words),
                               shown)) {
                    // The memory the answer came from: the line's device for ASCII frames; for
                    // binary frames the station they carry (one byte). In station mode the
                    // screens name the station, and a station no frame can carry does not exist.
                    int st = ModelDevice::kLine;
                    bool exists = true;
                    if (!ascii && !info.perVarStation) {
                        st = sent.var.station & 0xFF;
                    } else if (!ascii) {
                        st = sent.var.station;
                        exists = st >= 0 && st <= 255;
                    }
                    for (int64_t j = 0; j < words; ++j) {
                        const int64_t w = int64_t(sent.var.address) + j;
                        if (w < kAreaWords[area] && exists) {
                            FUZZ_CHECK(shown[size_t(j)] == device.Word(st, area, w));
                        } else if (info.perVarStation && (exists || !kStationCutOpen) &&
                                   !(kAsciiWrapOpen && ascii)) {
                            // No such word or station on the device: nothing of its answer may
                            // be shown there.
                            FUZZ_CHECK(size_t(j) < before.size());
                            FUZZ_CHECK(shown[size_t(j)] == before[size_t(j)] ||
                                       shown[size_t(j)] == 0);
                        }
                    }
                }
            }
            break;
        }
        }
        FUZZ_CHECK(Probe(d).writeList.size() <= 1024 + 64);
        FUZZ_CHECK(Probe(d).onceReadList.size() <= 1024 + 64);
        FUZZ_CHECK(Probe(d).requestQueue.size() <= 1);
    }
    g_calls = nullptr;
    return 0;
}

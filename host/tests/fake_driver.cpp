// A small stand-in for the driver library, for the host tool's own tests: the same exports and
// records, the ASCII request framing, one plan entry per block of a variable, writes and
// one-shot reads ahead of the plan, retries, abandonment with its flush and both callbacks.
// Built with FAKE_DRIVER_WITHOUT_DATACOM it lacks one export, to test how the tool reports it.
#include "protocol/register_types.h"
#include "talvek_cpu.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

// The register-type facts come from the driver's own table.
bool IsBit(int t) {
    return IsBitType(t);
}

// Gives 0 for a number that is no register type, so the facts table is not consulted for it.
char Code(int t) {
    return IsRegisterType(t) ? FactsOf(t).deviceCode : 0;
}

// The entry DataCom hands back, and the list the pending request came from: 0 the read plan, 1
// writes, 2 one-shot reads. The initial 100 matches none of them, so no list would be advanced.
struct Current {
    VarInfo var{};
    int32_t source = 100; // right after the record, as the driver keeps it
};

// State shared by all exports. `mutex` guards the three lists and `imageMutex` the image; where
// both are held, `mutex` is taken first, and that order must stay to avoid a deadlock. The pending
// request and `current` are used outside the locks, so ComCommunication and DataCom have to be
// called in turn, not at the same time.
struct Fake {
    ComInfo* info = nullptr;
    TalvekNotifyCallback notify = nullptr;
    TalvekListCallback list = nullptr;
    std::mutex mutex;
    QList<VarInfo> readList, writeList, onceList;
    std::unique_ptr<RequestEntry> request;
    Current current;
    bool errorFlag = false;
    int readCursor = 0;
    // Image: single-station by device code, station mode by (station, type); under imageMutex.
    std::mutex imageMutex; // std::mutex: thread checkers see its locking
    std::map<std::tuple<int, int>, std::map<int, uint16_t>> image;
    QList<VarInfo> emptyList;
} fake;

// For types with a bit digit the last character is a hex bit number and the rest a decimal word:
// "12F" gives 12 * 16 + 15 = 207, and "A" alone gives bit 10. Other types are plain decimal.
// Callers treat a negative result as a bad address.
int Convert(int regType, const QString& text) {
    if (!IsRegisterType(regType) || !FactsOf(regType).bitDigit) return text.toInt(nullptr, 10);
    const int n = int(text.size());
    if (n == 0) return -1;
    if (n == 1) return text.toInt(nullptr, 16);
    return text.left(n - 1).toInt(nullptr, 10) * 16 + text.right(1).toInt(nullptr, 16);
}

// With one station, types that have the same device code share their words and the station is
// ignored; in station mode each type of each station has an area of its own.
std::tuple<int, int> AreaKey(int regType, int station) {
    if (fake.info->perVarStation) return {station, regType};
    return {0, int(Code(regType))};
}

// At least 1, because the splitting loops step by this value and would never end with 0.
int Block() {
    return fake.info->maxBlockWords < 1 ? 1 : fake.info->maxBlockWords;
}

char Hex(int v) {
    return "0123456789ABCDEF"[v & 15];
}

void AppendByte(QByteArray& f, int b) {
    f.append(Hex(b >> 4));
    f.append(Hex(b));
}

int Sum(const char* p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += uint8_t(p[i]);
    return s & 0xFF;
}

// Completes the frame and makes it the pending request. The check sum covers everything after the
// first byte and is taken before its own two digits and the closing 0x03 are added.
void Queue(const VarInfo& v, QByteArray frame, int expected, int dataLength) {
    AppendByte(frame, Sum(frame.constData() + 1, int(frame.size()) - 1));
    frame.append('\x03');
    auto r = std::make_unique<RequestEntry>();
    r->frame = frame;
    r->frameLength = int(frame.size());
    r->expectedLength = expected;
    r->dataOffset = 2;
    r->dataLength = dataLength;
    r->var = v;
    r->reserved1 = r->reserved2 = r->reserved3 = 0;
    fake.request = std::move(r);
    fake.info->framesPerRequest = 1;
    fake.info->framesDone = 0;
}

// Addresses go out as byte addresses, low byte first, in hex digits: word 100 is byte 200, 0xC8,
// and is sent as "C80000". The byte count follows.
QByteArray Head(char command, const VarInfo& v, int bytes) {
    QByteArray f;
    f.append('\x02');
    f.append(command);
    f.append(Code(v.regType));
    const int a = v.address * 2;
    AppendByte(f, a);
    AppendByte(f, a >> 8);
    AppendByte(f, a >> 16);
    AppendByte(f, bytes);
    return f;
}

// Bit data has one byte per bit, where 1 sets the bit and any other value clears it; word data has
// the low byte first. Data shorter than the count leaves the remaining bits or words as they were.
void WriteImage(const VarInfo& v) {
    std::lock_guard<std::mutex> lock(fake.imageMutex);
    auto& area = fake.image[AreaKey(v.regType, v.station)];
    if (IsBit(v.regType)) {
        for (int i = 0; i < v.count && i < int(v.data.size()); ++i) {
            const int b = v.address + i;
            uint16_t& w = area[b / 16];
            if (v.data.at(i) == 1)
                w = uint16_t(w | (1u << (b % 16)));
            else
                w = uint16_t(w & ~(1u << (b % 16)));
        }
    } else {
        for (int k = 0; k < v.count && 2 * k + 1 < int(v.data.size()); ++k)
            area[v.address + k] =
                uint16_t(uint8_t(v.data.at(2 * k)) | (uint8_t(v.data.at(2 * k + 1)) << 8));
    }
}

// Turns a variable into entries of at most one block, counted in words even for bit types. Four
// bits from bit 14 touch words 0 and 1 in either mode. Bits 0 to 15 need one word, (0 + 16 + 15) /
// 16, but the station plan reads 16 / 16 + 1 = 2. Ten words with a block of 4 become 4, 4 and 2.
void Split(VarInfo v, int p, int count, QList<VarInfo>& out, bool perStationPlan) {
    int s = p, n = count;
    if (IsBit(v.regType)) {
        s = p / 16;
        n = perStationPlan ? ((p % 16) + count) / 16 + 1 : ((p % 16) + count + 15) / 16;
    }
    const int m = Block();
    for (int k = 0; k < n; k += m) {
        v.address = s + k;
        v.count = std::min(m, n - k);
        out.append(v);
    }
}

// Only DataCom calls this, and a build without that export would otherwise warn about an unused
// function.
[[maybe_unused]] int Hv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

} // namespace

extern "C" {

// Keeps the pointer, not a copy: the record must outlive all later calls, and this call must come
// before those that read the settings.
TALVEK_CPU_API void SetComInfo(ComInfo* info) {
    fake.info = info;
    info->setupCount = 0;
    info->setupFlag = 0;
}

TALVEK_CPU_API void RegistCallBackFuncIntf(TalvekNotifyCallback notify, TalvekListCallback list) {
    fake.notify = notify;
    fake.list = list;
}

TALVEK_CPU_API void FlashLocalRegister(int, int, int) {}
TALVEK_CPU_API int QueryFinishFlag() {
    return 1;
}
TALVEK_CPU_API int PLCAddressChangeIntef(int regType, const QString* text) {
    return Convert(regType, *text);
}

TALVEK_CPU_API int AddListReadVar(const VarInfo* var) {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.readList.append(*var);
    return int(fake.readList.size());
}

TALVEK_CPU_API int AddListWriteVar(const VarInfo* var, int) {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.writeList.append(*var);
    return int(fake.writeList.size());
}

// Splits by the station plan's rule in either mode. The pieces keep the owner and item of the
// variable, by which DataCom recognises the last one. Returns the queue length, or 0 for a bad
// address.
TALVEK_CPU_API int AddListOnceReadVar(VarInfo* var, int) {
    const int p = Convert(var->regType, var->addressText);
    if (p < 0) return 0;
    if (!fake.info->perVarStation) var->station = fake.info->defaultStation;
    QList<VarInfo> pieces;
    Split(*var, p, var->count, pieces, true);
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.onceList.append(pieces);
    return int(fake.onceList.size());
}

// Replaces the whole plan and starts a new cycle; an empty list only clears the plan. Items with a
// bad type or address are skipped. The number of entries is returned in station mode only,
// otherwise 0.
TALVEK_CPU_API int ReCreatReadVarList(const QList<ReadVarItem*>* items) {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.readList.clear();
    if (items->isEmpty()) return 0;
    fake.readCursor = 0;
    fake.info->cycleDone = 0;
    for (const ReadVarItem* item : *items) {
        const int p = Convert(item->regType, item->addressText);
        if (p < 0 || !IsRegisterType(item->regType)) continue;
        VarInfo v{};
        v.itemId = -1;
        v.framing = fake.info->binaryMode;
        v.reqKind = fake.info->defaultReqKind;
        v.name = item->name;
        v.addressText = item->addressText;
        v.regType = item->regType;
        v.station = fake.info->perVarStation ? item->station : fake.info->defaultStation;
        Split(v, p, item->count, fake.readList, fake.info->perVarStation != 0);
    }
    return fake.info->perVarStation ? int(fake.readList.size()) : 0;
}

// Hands out the pending request again until DataCom has finished with it, which is how a retry
// resends the same frame. Otherwise the next one is built from the writes, then the one-shot
// reads, then the plan. The entry stays owned here, so the pointer is good only until DataCom
// drops it.
TALVEK_CPU_API RequestEntry* ComCommunication() {
    if (fake.request) return fake.request.get();
    std::lock_guard<std::mutex> lock(fake.mutex);
    if (!fake.writeList.isEmpty()) {
        fake.current.source = 1;
        const VarInfo& v = fake.writeList.first();
        if (IsBit(v.regType)) {
            // One bit is changed through a 16-bit mask, 'o' with the bit set or 'n' with only that
            // bit clear. Bit 35 is bit 3 of word 2: mask 0x0008 for on, 0xFFF7 for off.
            const int w = v.address / 16, b = v.address % 16;
            const bool on = !v.data.isEmpty() && v.data.at(0) == 1;
            const int mask = on ? (1 << b) : (~(1 << b) & 0xFFFF);
            QByteArray f = Head(on ? 'o' : 'n', v, 0);
            const int a = w * 2;
            // Head took the bit number for a word address, so only its first three bytes are kept
            // and the address of the word is written anew.
            f.truncate(3);
            AppendByte(f, a);
            AppendByte(f, a >> 8);
            AppendByte(f, a >> 16);
            AppendByte(f, mask);
            AppendByte(f, mask >> 8);
            Queue(v, f, 5, 0);
        } else {
            QByteArray f = Head('w', v, 2 * v.count);
            // Missing data is sent as zero bytes so that the frame holds as many as its head
            // announces.
            for (int i = 0; i < 2 * v.count; ++i)
                AppendByte(f, i < int(v.data.size()) ? uint8_t(v.data.at(i)) : 0);
            Queue(v, f, 5, 0);
        }
        // Called with `mutex` held, like the callbacks in DataCom: a callback that adds to a list
        // or rebuilds the plan would deadlock.
        fake.list(&fake.emptyList, v.ownerId, 1);
        // The image takes the new value when the request is built, not when it is acknowledged. It
        // is left alone if the exchange before this one failed.
        if (!fake.errorFlag) WriteImage(v);
    } else if (!fake.onceList.isEmpty()) {
        fake.current.source = 2;
        const VarInfo& v = fake.onceList.first();
        // Each word comes back as four hex digits, with five more characters around the data: 10
        // words make 45.
        Queue(v, Head('r', v, 2 * v.count), 4 * v.count + 5, 4 * v.count);
    } else if (!fake.readList.isEmpty()) {
        fake.current.source = 0;
        const VarInfo& v = fake.readList.first();
        Queue(v, Head('r', v, 2 * v.count), 4 * v.count + 5, 4 * v.count);
    } else {
        fake.info->cycleDone = 1;
        return nullptr;
    }
    return fake.request.get();
}

#if !defined(FAKE_DRIVER_WITHOUT_DATACOM)
// Judges the answer, then either keeps the request for a retry (status 0) or finishes it and moves
// its list on. Status 1 is success; failures are 40 for silence, 70 for a wrong length and 10 for
// a bad check sum, plus the owner number and one. Owner 3 gets 44, 74 or 14; owners outside 0 to
// 11 count as 0. The returned record is overwritten by the next call.
TALVEK_CPU_API VarInfo* DataCom(const QByteArray* response, int length) {
    fake.current.var.status = 1;
    if (!fake.request) return &fake.current.var;
    const RequestEntry& r = *fake.request;
    const int k = r.var.ownerId >= 0 && r.var.ownerId <= 11 ? r.var.ownerId + 1 : 1;
    int code = 1;
    if (length == 0)
        code = 40 + k;
    else if (length != r.expectedLength)
        code = 70 + k;
    else {
        const char* p = response->constData();
        // Leaves out the first byte, the two check digits and the last byte: of 45 characters, 1
        // to 41 are summed and compared with the digits at 42 and 43.
        const int s = Sum(p + 1, length - 4);
        if (length <= 4 || p[length - 3] != Hex(s >> 4) || p[length - 2] != Hex(s)) code = 10 + k;
    }
    if (code == 1) {
        fake.errorFlag = false;
        if (r.var.writeFlag == 0) {
            std::lock_guard<std::mutex> image(fake.imageMutex);
            auto& area = fake.image[AreaKey(r.var.regType, r.var.station)];
            const char* p = response->constData() + r.dataOffset;
            // Four digits make a word, low byte first: "3412" is stored as 0x1234.
            for (int j = 0; j < r.dataLength / 4; ++j, p += 4)
                area[r.var.address + j] =
                    uint16_t(((Hv(p[0]) << 4 | Hv(p[1]))) | ((Hv(p[2]) << 4 | Hv(p[3])) << 8));
        }
        fake.request.reset();
        // The count must exceed the plan's size, so a plan of three entries ends its cycle on the
        // fourth good exchange. Writes and one-shot reads count as well.
        if (fake.info->cycleDone == 0 && ++fake.readCursor > int(fake.readList.size())) {
            fake.readCursor = 0;
            fake.info->cycleDone = 1;
        }
    } else {
        fake.errorFlag = true;
        fake.readCursor = 0;
        fake.info->cycleDone = 0;
        // With a limit of 2 and a count starting at 0, the first two failures keep the request and
        // the third gives it up.
        if (++fake.info->retryCount <= fake.info->retryLimit) {
            fake.current.var.status = 0;
            return &fake.current.var;
        }
        fake.info->retryCount = 0;
        fake.request.reset();
    }
    std::lock_guard<std::mutex> lock(fake.mutex);
    // Copies the head of the list into `current` without its data and removes it. Rotating puts it
    // at the back first, so the plan goes round in its order.
    auto take = [&](QList<VarInfo>& l, bool rotate) {
        if (l.isEmpty()) return;
        fake.current.var = l.first();
        fake.current.var.data.clear();
        if (rotate) l.append(l.first());
        l.removeFirst();
    };
    if (fake.current.source == 1) take(fake.writeList, false);
    if (fake.current.source == 2 && !fake.onceList.isEmpty()) {
        // The owner is notified once no other piece of the same item is queued, so a variable
        // split into three blocks is reported after the third.
        const VarInfo& h = fake.onceList.first();
        bool more = false;
        for (int i = 1; i < int(fake.onceList.size()); ++i)
            more |=
                fake.onceList.at(i).ownerId == h.ownerId && fake.onceList.at(i).itemId == h.itemId;
        if (!more) fake.notify(fake.info->hostHandle, h.ownerId, h.itemId, fake.errorFlag ? 2 : 1);
        take(fake.onceList, false);
    }
    if (fake.current.source == 0) take(fake.readList, true);
    if (fake.errorFlag) {
        fake.list(&fake.emptyList, fake.current.var.ownerId, 1);
        // A request given up takes the waiting writes and one-shot reads with it, in station mode
        // only those of the same station. The plan stays. Going backwards keeps the indexes still
        // to be visited valid.
        for (QList<VarInfo>* l : {&fake.onceList, &fake.writeList})
            for (int i = int(l->size()) - 1; i >= 0; --i)
                if (!fake.info->perVarStation || l->at(i).station == fake.current.var.station)
                    l->removeAt(i);
    }
    // Set last, because taking the entry from its list has overwritten the whole record.
    fake.current.var.status = code;
    return &fake.current.var;
}
#endif

// Answers from the image without any traffic; words never stored read as 0. Only a bad address
// returns 0: an unknown type or a count below 1 returns 1 and leaves `out` untouched.
TALVEK_CPU_API int GetRegisterData(const QString*, int regType, const QString* text, int station,
                                   QByteArray* out, int count) {
    const int p = Convert(regType, *text);
    if (p < 0) return 0;
    if (!IsRegisterType(regType) || count < 1) return 1;
    const int bytes = IsBit(regType) ? count : 2 * count;
    // The array grows when needed but never shrinks, so its size does not tell how much was filled
    // in.
    if (out->size() < bytes) out->resize(bytes);
    std::lock_guard<std::mutex> lock(fake.imageMutex);
    auto& area = fake.image[AreaKey(regType, station)];
    for (int i = 0; i < count; ++i) {
        if (IsBit(regType)) {
            (*out)[i] = char((area[(p + i) / 16] >> ((p + i) % 16)) & 1);
        } else {
            const uint16_t w = area[p + i];
            (*out)[2 * i] = char(w & 0xFF);
            (*out)[2 * i + 1] = char(w >> 8);
        }
    }
    return 1;
}

// Unless writeMode is 2, the value goes straight into the image and nothing is queued. In mode 2
// it is queued, and ComCommunication stores it when the write's turn comes. The result is then the
// length of the write queue after the last piece.
TALVEK_CPU_API int SetRegisterData(const QString* name, int regType, const QString* text,
                                   int station, const QByteArray* values, int count, int ownerId,
                                   int itemId) {
    const int p = Convert(regType, *text);
    if (p < 0) return 0;
    VarInfo v{};
    v.ownerId = ownerId;
    v.itemId = itemId;
    v.writeFlag = 1;
    v.reqKind = fake.info->defaultReqKind;
    v.name = *name;
    v.addressText = *text;
    v.regType = regType;
    v.station = fake.info->perVarStation ? station : fake.info->defaultStation;
    if (fake.info->writeMode != 2) {
        v.address = p;
        v.count = count;
        v.data = *values;
        WriteImage(v);
        return 1;
    }
    int r = 0;
    if (IsBit(regType)) {
        // One entry per bit, since a bit request can change a single bit only. Bits without a
        // value are written as 0.
        for (int i = 0; i < count; ++i) {
            v.address = p + i;
            v.count = 1;
            v.data = QByteArray(1, i < int(values->size()) ? values->at(i) : char(0));
            r = AddListWriteVar(&v, 0);
        }
    } else {
        const int m = Block();
        for (int k = 0; k < count; k += m) {
            v.address = p + k;
            v.count = std::min(m, count - k);
            // Two bytes per word: with a block of 4, the second piece starts at byte 8.
            v.data = values->mid(2 * k, 2 * v.count);
            r = AddListWriteVar(&v, 0);
        }
    }
    return r;
}
}

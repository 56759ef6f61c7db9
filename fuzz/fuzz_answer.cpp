// Any bytes, with any length claim, as the answer to a queued request of every kind: ASCII and
// binary, read and write, driver and host kind, single-station and station mode.
#include "tests/driver_probe.h"
#include "fuzz_targets.h"

namespace {

// Takes 0, 1 and 100, and the twelve values after each base but not the base itself: for base 10
// these are 11 to 22, so 10 and 23 both fail.
bool KnownStatus(int s) {
    if (s == 0 || s == 1 || s == 100) return true;
    for (int base : {10, 40, 70, 110, 140, 170})
        if (s > base && s <= base + 12) return true;
    return false;
}

// An answer of the expected length whose checksum is right, so that decoding is reached often.
QByteArray WellFormedAnswer(const RequestEntry& entry, FuzzInput& in) {
    // Five bytes is the least that holds a lead byte, one body character, two checksum characters
    // and an end byte. Outside 5 to 4101 the answer no longer has the length the request expects.
    const int length =
        entry.expectedLength < 5 ? 5 : (entry.expectedLength > 4101 ? 4101 : entry.expectedLength);
    QByteArray answer(length, '0');
    answer[0] = char(in.Byte());
    // Lower-case digits and the non-digits ':' and '?' are mixed in, so bad characters arrive
    // under a checksum that matches.
    for (int i = 1; i < length - 3; ++i) answer[i] = "0123456789ABCDEFabcdef:?"[in.Byte() % 24];
    unsigned sum = 0;
    for (int i = 1; i < length - 3; ++i) sum += uint8_t(answer[i]);
    // The sum leaves out the first and last bytes; its low byte goes out high digit first, so
    // 0x1A3 gives 'A' then '3'.
    answer[length - 3] = "0123456789ABCDEF"[(sum >> 4) & 15];
    answer[length - 2] = "0123456789ABCDEF"[sum & 15];
    answer[length - 1] = char(in.Byte());
    return answer;
}

void Notify(int32_t, int32_t, int32_t, int32_t) {}
void ListCb(QList<VarInfo>* list, int32_t, int32_t) {
    FUZZ_CHECK(list && list->isEmpty());
}

} // namespace

int FuzzAnswer(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    FreshDriver d;
    ComInfo info{};
    // Each bit picks one choice, so 0x06 is a binary write in single-station mode. The write bit
    // wins over bit 5, which only chooses between the two read lists.
    const uint8_t mode = in.Byte();
    info.maxBlockWords = 1 + in.Byte() % 64;
    info.defaultStation = in.Byte() % 4;
    info.retryLimit = in.Byte() % 3;
    info.perVarStation = mode & 1;
    info.binaryMode = (mode >> 1) & 1;
    info.defaultReqKind = 3;
    info.writeMode = 2;
    d->SetComInfo(&info);
    if (mode & 0x80) d->RegistCallBackFuncIntf(Notify, ListCb);

    VarInfo var{};
    var.writeFlag = (mode >> 2) & 1;
    var.reqKind = (mode & 8) ? 7 : 3; // host kind when it differs from the default kind
    var.auxA = (mode & 16) ? -1 : 0;
    // Gives -1 to 18, so types outside 0 to 16 are tried on both sides.
    var.regType = int(in.Byte() % 20) - 1;
    var.address = in.SmallOrAny(3000);
    var.station = in.Byte() % 4;
    var.count = in.SmallOrAny(70);
    var.ownerId = in.SmallOrAny(14);
    var.itemId = in.Byte();
    if (var.writeFlag == 1) {
        // These bytes are copied without a Skip, so they also steer the rounds below.
        var.data = QByteArray(reinterpret_cast<const char*>(in.Rest()),
                              int(in.Remaining() < 64 ? in.Remaining() : 64));
        d->AddListWriteVar(var, 1);
    } else if (mode & 32) {
        // Mode 1 appends the record as it stands, without the address conversion and splitting of
        // the filtered add.
        d->AddListOnceReadVar(var, 1);
    } else {
        d->AddListReadVar(var);
    }

    for (int round = 0; round < 6 && in.Remaining() > 0; ++round) {
        RequestEntry* entry = d->ComCommunication();
        if (!entry) break;
        // The entry lives in the queue, so its fields are read before DataCom, which may change
        // the queue.
        FUZZ_CHECK(entry == &Probe(d).requestQueue.front());
        FUZZ_CHECK(entry->frameLength == entry->frame.size());
        const uint8_t how = in.Byte();
        QByteArray answer;
        if (how & 1) {
            answer = WellFormedAnswer(*entry, in);
        } else {
            const size_t n =
                in.Byte() % 80 +
                (how & 2 ? size_t(entry->expectedLength > 0 ? entry->expectedLength % 300 : 0) : 0);
            answer = QByteArray(reinterpret_cast<const char*>(in.Rest()),
                                int(n < in.Remaining() ? n : in.Remaining()));
            in.Skip(n);
        }
        int length = int(answer.size());
        // Values 0 and 5 to 7 keep the true length.
        switch ((how >> 2) & 7) {
        case 1:
            length = 0;
            break;
        case 2:
            length = int(answer.size()) + 1 + in.Byte();
            break; // claims more than arrived
        case 3:
            length = -1 - in.Byte();
            break;
        case 4:
            length = in.Int32();
            break;
        default:
            break;
        }
        // A null answer keeps its claimed length, which may be positive.
        const QByteArray* arg = ((how >> 5) & 7) == 7 ? nullptr : &answer;
        VarInfo* cur = d->DataCom(arg, length);
        FUZZ_CHECK(cur == &Probe(d).current);
        FUZZ_CHECK(KnownStatus(cur->status));
        FUZZ_CHECK(cur->data.isEmpty());
        FUZZ_CHECK(Probe(d).requestQueue.size() <= 1);
        // Reads the record handed to SetComInfo, where the driver keeps its retry count.
        FUZZ_CHECK(info.retryCount >= 0 && info.retryCount <= info.retryLimit);
    }
    // Screens keep working whatever the answers were.
    QByteArray out;
    const QString text = QStringLiteral("0");
    // The result is ignored, as an odd type may be refused.
    d->GetRegisterData(var.regType, &text, var.station, &out, 4);
    return 0;
}

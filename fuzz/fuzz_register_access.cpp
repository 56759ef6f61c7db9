// GetRegisterData / SetRegisterData with random arguments in both modes.
#include "tests/driver_probe.h"
#include "fuzz_targets.h"

#include <climits>

namespace {

int32_t Count(FuzzInput& in, bool wordType) {
    const uint8_t sel = in.Byte();
    if (sel < 220) return in.SmallOrAny(200) % 70000;
    if (sel < 240) return int32_t(in.Byte()) << 8; // up to 65280
    // Counts whose output would not fit an int or a byte array must be refused cheaply (a bit
    // read of a billion bits is a legitimate gigabyte: not tried here).
    static const int32_t huge[] = {INT_MAX, INT_MIN, -1, INT_MAX / 2 + 1};
    return huge[in.Byte() % (wordType ? 4 : 3)];
}

} // namespace

int FuzzRegisterAccess(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    FreshDriver d;
    ComInfo info{};
    info.maxBlockWords = int32_t(int8_t(in.Byte()));
    info.defaultStation = 1;
    info.defaultReqKind = 3;
    d->SetComInfo(&info);
    for (int step = 0; step < 64 && in.Remaining() > 0; ++step) {
        const uint8_t op = in.Byte();
        info.perVarStation = op & 1;
        info.writeMode = (op & 2) ? 2 : 0;
        const int regType = int(in.Byte() % 21) - 2;
        const QString text =
            QString::number(in.SmallOrAny(70000)) + (op & 4 ? QStringLiteral("F") : QString());
        const int station = in.Byte() % 3;
        int32_t count = Count(in, regType >= 8);
        // Station-mode accesses visit one block per word: keep their number bounded.
        if (info.perVarStation && count > 1024 && count < INT_MAX / 2) count = 1024;
        if (op & 8) {
            QByteArray out(in.Byte() % 16, char(0x55));
            const int before = int(out.size());
            const int r = d->GetRegisterData(regType, &text, station, &out, count);
            FUZZ_CHECK(r == 0 || r == 1);
            if (r == 1 && count >= 1 && count <= 65535 && regType >= 0 && regType <= 16) {
                const int64_t bytes = regType <= 7 ? count : 2 * int64_t(count);
                FUZZ_CHECK(out.size() == (before > bytes ? before : bytes));
            }
        } else {
            QByteArray values(reinterpret_cast<const char*>(in.Rest()), int(in.Remaining() % 64));
            in.Skip(size_t(values.size()));
            // Bounded list work per step: a queued write is one request per bit or per block.
            const int64_t pieceWords = regType >= 8 ? DriverProbe::BlockWords(*d) : 1;
            if (info.writeMode == 2 && count > 64 * pieceWords) count = int32_t(64 * pieceWords);
            d->SetRegisterData(&text, regType, &text, station, &values, count, 1, 2);
            FUZZ_CHECK(Probe(d).writeList.size() <= 1024);
        }
    }
    return 0;
}

// Address texts for every register type.
#include "driver/talvek_driver.h"
#include "fuzz_targets.h"

int FuzzAddress(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int regType = int(int8_t(in.Byte()));
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(in.Rest()), int(in.Remaining()));
    const int a = ConvertAddress(regType, text);
    // The result depends on nothing but the arguments.
    FUZZ_CHECK(ConvertAddress(regType, text) == a);
    // Only an empty text of a bit type with hex bit digits gives -1 by itself; a decimal text
    // converts like QString::toInt.
    if (unsigned(regType) > 5u) FUZZ_CHECK(a == text.toInt(nullptr, 10));
    if (unsigned(regType) <= 5u && !text.isEmpty() && text.size() >= 2) {
        const int bit = text.mid(text.size() - 1).toInt(nullptr, 16);
        FUZZ_CHECK((uint32_t(a) & 15u) == uint32_t(bit & 15));
    }
    return 0;
}

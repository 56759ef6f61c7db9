#include "protocol/address.h"

#include "protocol/register_types.h"

#include <cstdint>

int ConvertAddress(int regType, const QString& text) {
    // The text of a type without a bit digit, and of a value that names no type, is a plain
    // decimal number.
    if (!IsRegisterType(regType) || !FactsOf(regType).bitDigit) return text.toInt(nullptr, 10);
    const int n = int(text.size());
    if (n == 0) return -1;
    if (n == 1) return text.toInt(nullptr, 16); // a lone hex bit digit of word 0
    // Decimal word digits followed by one hex bit digit: word * 16 + bit. Computed wide and cut
    // to 32 bits, as the device's address arithmetic does.
    const int64_t word = text.left(n - 1).toInt(nullptr, 10);
    const int64_t bit = text.mid(n - 1).toInt(nullptr, 16);
    return int32_t(uint32_t(uint64_t(word) * 16u + uint64_t(bit)));
}

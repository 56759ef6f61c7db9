#include "protocol/address.h"

#include <cstdint>

int ConvertAddress(int regType, const QString& text) {
    // Every type above 5 (and every negative one, taken as unsigned) is a plain decimal number.
    if (unsigned(regType) > 5u) return text.toInt(nullptr, 10);
    const int n = int(text.size());
    if (n == 0) return -1;
    if (n == 1) return text.toInt(nullptr, 16); // a lone hex bit digit of word 0
    // Decimal word digits followed by one hex bit digit: word * 16 + bit. Computed wide and cut
    // to 32 bits, as the device's address arithmetic does.
    const int64_t word = text.left(n - 1).toInt(nullptr, 10);
    const int64_t bit = text.mid(n - 1).toInt(nullptr, 16);
    return int32_t(uint32_t(uint64_t(word) * 16u + uint64_t(bit)));
}

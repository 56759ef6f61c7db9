// Address texts as hosts write them.
#ifndef TALVEK_ADDRESS_H
#define TALVEK_ADDRESS_H

#include <QtCore/QString>

// The numeric address of an address text for a register type, or a negative value for a text
// that is not a valid address. Used by the address export and by every driver path that takes
// an address text.
int ConvertAddress(int regType, const QString& text);

// The longest text that can name an address: a sign, the ten digits of a 32-bit number and, for
// the notations with a bit digit, that digit ("-2147483648F"). Qt's conversion also skips
// padding (spaces, leading zeros) of any length, reading every character of it.
constexpr int kLongestAddressText = 1 + 10 + 1;

// ConvertAddress for the driver's data paths (plans, once-reads, reads and writes of values): a
// text longer than any address can be is refused (-1) before a character of it is read, so an
// absurd text costs no more than a short one.
inline int ConvertHostAddress(int regType, const QString& text) {
    return text.size() > kLongestAddressText ? -1 : ConvertAddress(regType, text);
}

#endif

// Address texts as hosts write them.
#ifndef TALVEK_ADDRESS_H
#define TALVEK_ADDRESS_H

#include <QtCore/QString>

// The numeric address of an address text for a register type, or a negative value for a text
// that is not a valid address. Used by the address export and by every driver path that takes
// an address text.
int ConvertAddress(int regType, const QString& text);

#endif

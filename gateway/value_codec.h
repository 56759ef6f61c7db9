// Tag values between the driver's register image and the outside: numbers for MQTT's JSON and
// Modbus' registers and coils. Today a tag's value is its words (0..65535) or its bits (0, 1);
// typed values (signed, 32-bit, scaled, ...) slot in here.
#ifndef TALVEK_GATEWAY_VALUE_CODEC_H
#define TALVEK_GATEWAY_VALUE_CODEC_H

#include "tags.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace talvek::gateway {

// The tag's units from GetRegisterData's bytes: one byte per bit, two per word low byte first.
std::vector<uint16_t> DecodeImage(const host::Tag& tag, const QByteArray& bytes);

// The JSON text of a value: a number for a tag of one unit, an array for more.
QByteArray ValueJson(const host::Tag& tag, const std::vector<uint16_t>& units);

// Whether two values differ by more than the deadband (any unit).
bool Differs(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, double deadband);

// Parses a value to write: a JSON number, true/false, or an array of them (at most the tag's
// count). Words take 0..65535 or -32768..-1; bits 0, 1, true, false. Gives the bytes as
// SetRegisterData takes them and the number of units.
bool ParseValue(const host::Tag& tag, const QByteArray& json, QByteArray* bytes, int* count,
                QString* reason);

bool ParseValue(const host::Tag& tag, const QJsonValue& value, QByteArray* bytes, int* count,
                QString* reason);

// Bytes for SetRegisterData from units (bits: 0/1 a byte; words: low byte first).
QByteArray EncodeUnits(const host::Tag& tag, const std::vector<uint16_t>& units);

// The driver's address text of the unit `offset` units past the tag's first.
QString AddressTextAt(const host::Tag& tag, int offset);

} // namespace talvek::gateway

#endif

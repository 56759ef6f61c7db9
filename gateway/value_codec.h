// Tag values between the driver's register image and the outside: engineering values for
// MQTT's JSON, raw words and bits for Modbus' registers and coils.
//
// A tag with a data type, a scale, an offset or a unit in its tag file (runtime::Tag::Typed) is
// published as engineering values, decoded and encoded by the host tool's codec
// (value_types.h) in the tag's order. Any other tag is published as its words (0..65535) or
// bits (0, 1), as it always was.
#ifndef TALVEK_GATEWAY_VALUE_CODEC_H
#define TALVEK_GATEWAY_VALUE_CODEC_H

#include "tags.h"
#include "value_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace talvek::gateway {

// The tag's units from GetRegisterData's bytes: one byte per bit, two per word low byte first.
std::vector<uint16_t> DecodeImage(const runtime::Tag& tag, const QByteArray& bytes);

// The values of a tag from its units: engineering values for a typed tag, otherwise one
// integer per word or bit. False with a reason where the words are no value of the tag's type
// (a BCD nibble above 9): such a tag has no value.
bool TagValues(const runtime::Tag& tag, const std::vector<uint16_t>& units,
               std::vector<runtime::Value>* values, QString* reason);

// The JSON text of values: one value as itself, several as an array. Numbers as numbers;
// NaN, infinities and integers beyond ±2^53 as strings ("nan", "inf", "-inf",
// "9223372036854775807"), as runtime::ValueJson gives them; text as a JSON string.
QByteArray ValuesJson(const std::vector<runtime::Value>& values);

// The JSON text of a tag's value from its units; "null" when they are no value of its type.
QByteArray ValueJson(const runtime::Tag& tag, const std::vector<uint16_t>& units);

// Parses a value to write, from the tag's first unit on. For a typed tag: an engineering value
// (a JSON number, or a string: the text of a string tag, or a number's text form such as
// "9223372036854775807" for integers a double does not hold), or an array of at most the
// tag's number of values, encoded by runtime::EncodeValues (range, NaN, infinity, form are
// refused with its message). For any other tag: a JSON number, true/false, or an array of
// them (at most the tag's count); words take 0..65535 or -32768..-1, bits 0, 1, true, false.
// Gives the bytes as SetRegisterData takes them and the number of units.
bool ParseValue(const runtime::Tag& tag, const QByteArray& json, QByteArray* bytes, int* count,
                QString* reason);

bool ParseValue(const runtime::Tag& tag, const QJsonValue& value, QByteArray* bytes, int* count,
                QString* reason);

// Bytes for SetRegisterData from units (bits: 0/1 a byte; words: low byte first).
QByteArray EncodeUnits(const runtime::Tag& tag, const std::vector<uint16_t>& units);

// Words of one value of the tag: 1 for bits and untyped words, the data type's words for a
// typed tag (2 for float32, the whole tag for a string). Writes over Modbus cover whole values.
int WordsPerValue(const runtime::Tag& tag);

using runtime::AddressTextAt;

} // namespace talvek::gateway

#endif

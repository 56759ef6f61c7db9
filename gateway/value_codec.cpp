/*
 * Turns register bytes into values and JSON, and JSON back into bytes, with uint16_t units as the
 * form in between: one unit per word or bit. Reading goes from DecodeImage through TagValues to
 * ValuesJson. Writing enters at ParseValue, which sends typed tags through ParseTyped and others
 * through UnitOf; both paths end in EncodeUnits. The functions share no state. Parsing failures
 * return false with a reason and leave the caller's bytes and count as they were.
 */
#include "value_codec.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtCore/QLocale>
#include <QtCore/QStringList>

#include <cmath>

namespace talvek::gateway {

// The result has tag.count units whatever the length of bytes: units that a short image does not
// reach stay 0.
std::vector<uint16_t> DecodeImage(const runtime::Tag& tag, const QByteArray& bytes) {
    std::vector<uint16_t> units(size_t(tag.count), 0);
    const bool bits = runtime::IsBitType(tag.regType);
    for (int i = 0; i < tag.count; ++i) {
        if (bits) {
            if (i < bytes.size()) units[size_t(i)] = bytes.at(i) ? 1 : 0;
        } else if (2 * i + 1 < bytes.size()) {
            // Each byte passes through quint8 because a plain char may be signed, and one of 0x80
            // or more would then spread its sign over the other half of the word. Bytes 0x34 0x12
            // give 0x1234.
            units[size_t(i)] =
                uint16_t(quint8(bytes.at(2 * i)) | uint16_t(quint8(bytes.at(2 * i + 1))) << 8);
        }
    }
    return units;
}

bool TagValues(const runtime::Tag& tag, const std::vector<uint16_t>& units,
               std::vector<runtime::Value>* values, QString* reason) {
    // Only typed tags can fail. For the others the old contents of values are dropped and reason
    // is left untouched.
    if (tag.Typed()) return runtime::DecodeValues(tag.valueSpec, units, values, reason);
    values->clear();
    for (uint16_t u : units) {
        runtime::Value v;
        v.i = u;
        values->push_back(v);
    }
    return true;
}

namespace {

// One value's JSON text. Numbers are written directly (every update goes through here);
// strings go through Qt's JSON writer for their escapes.
void AppendJson(QByteArray* out, const runtime::Value& v) {
    const QJsonValue j = runtime::ValueJson(v);
    if (j.isDouble()) {
        const double d = j.toDouble();
        if (d == 0)
            *out += '0'; // JSON has no negative zero
        else if (v.kind != runtime::Value::Real)
            *out += QByteArray::number(qlonglong(d)); // within ±2^53: exact
        else
            *out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        return;
    }
    // A QJsonDocument holds an array or an object, not a bare value, so the value is wrapped and
    // the brackets are cut off again: ["ab"] is 6 bytes, and the 4 from index 1 are "ab" with its
    // quotes.
    const QByteArray a = QJsonDocument(QJsonArray{j}).toJson(QJsonDocument::Compact);
    *out += a.mid(1, a.size() - 2);
}

} // namespace

QByteArray ValuesJson(const std::vector<runtime::Value>& values) {
    // No values give [], a single 7 gives 7, and 7 with 8 gives [7,8].
    QByteArray out;
    // One value as itself, several as an array.
    if (values.size() != 1) out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        AppendJson(&out, values[i]);
    }
    if (values.size() != 1) out += ']';
    return out;
}

QByteArray ValueJson(const runtime::Tag& tag, const std::vector<uint16_t>& units) {
    std::vector<runtime::Value> values;
    QString reason;
    return TagValues(tag, units, &values, &reason) ? ValuesJson(values) : QByteArray("null");
}

// The reverse of DecodeImage, except that the length follows units and not tag.count, so a write
// of the tag's first few units gives only their bytes. 0x1234 becomes 0x34 0x12.
QByteArray EncodeUnits(const runtime::Tag& tag, const std::vector<uint16_t>& units) {
    QByteArray bytes;
    const bool bits = runtime::IsBitType(tag.regType);
    for (uint16_t u : units) {
        if (bits) {
            bytes += char(u ? 1 : 0);
        } else {
            bytes += char(u & 0xFF);
            bytes += char(u >> 8);
        }
    }
    return bytes;
}

namespace {

// Converts one JSON value for an untyped tag; unit is set only on success.
bool UnitOf(const runtime::Tag& tag, const QJsonValue& v, uint16_t* unit, QString* reason) {
    const bool bits = runtime::IsBitType(tag.regType);
    if (v.isBool()) {
        if (!bits) {
            *reason = QStringLiteral("a word takes a number, not true or false");
            return false;
        }
        *unit = v.toBool() ? 1 : 0;
        return true;
    }
    if (!v.isDouble()) {
        *reason = QStringLiteral("the value is not a number");
        return false;
    }
    const double d = v.toDouble();
    if (d != std::floor(d)) {
        *reason = QStringLiteral("%1 is not a whole number").arg(d);
        return false;
    }
    // The range is checked before the cast, since converting a double that int32_t cannot hold is
    // undefined. Negative words are then stored in two's complement: -1 becomes 0xFFFF, the same
    // word as 65535, and -32768 becomes 0x8000.
    if (bits ? (d != 0 && d != 1) : (d < -32768 || d > 65535)) {
        *reason = bits ? QStringLiteral("a bit takes 0 or 1, not %1").arg(d)
                       : QStringLiteral("%1 is outside -32768..65535").arg(d);
        return false;
    }
    *unit = uint16_t(int32_t(d) & 0xFFFF);
    return true;
}

// The text form of one engineering value for runtime::EncodeValue.
bool ValueText(const runtime::Tag& tag, const QJsonValue& v, QString* text, QString* reason) {
    const bool isString = tag.valueSpec.type == runtime::DataType::String;
    // A string is accepted for numeric types too; whether its text is a valid number is left to
    // EncodeValues.
    if (v.isString()) {
        *text = v.toString();
        // A comma would split a number's text into two values.
        if (!isString && text->contains(QLatin1Char(','))) {
            *reason = QStringLiteral("'%1' is not a number for %2")
                          .arg(*text, runtime::DataTypeName(tag.valueSpec.type, tag.valueSpec.stringLength));
            return false;
        }
        return true;
    }
    if (isString) {
        *reason = QStringLiteral("%1 takes a JSON string")
                      .arg(runtime::DataTypeName(tag.valueSpec.type, tag.valueSpec.stringLength));
        return false;
    }
    if (v.isBool() && tag.valueSpec.type == runtime::DataType::Bit) {
        *text = v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        return true;
    }
    if (!v.isDouble()) {
        *reason = QStringLiteral("%1 takes a JSON number (or its text as a string)")
                      .arg(runtime::DataTypeName(tag.valueSpec.type, tag.valueSpec.stringLength));
        return false;
    }
    const double d = v.toDouble();
    // The limit itself is refused as well: 9007199254740993 reads as the double 9007199254740992,
    // so the two cannot be told apart here. Float types are exempt, as rounding is part of their
    // nature.
    const bool isFloat =
        tag.valueSpec.type == runtime::DataType::Float32 || tag.valueSpec.type == runtime::DataType::Float64;
    // A JSON number is read as a double, which holds integers exactly only up to 2^53: beyond,
    // the number may already be another one than the client sent.
    if (!isFloat && std::fabs(d) >= 9007199254740992.0) {
        *reason = QStringLiteral("%1 is beyond ±2^53, where a JSON number is not exact: send "
                                 "it as a string (\"9007199254740993\")")
                      .arg(QString::number(d, 'g', QLocale::FloatingPointShortest));
        return false;
    }
    *text = QString::number(d, 'g', QLocale::FloatingPointShortest);
    return true;
}

// A typed tag's write: the text forms of its values, encoded by the tag file's codec.
bool ParseTyped(const runtime::Tag& tag, const QJsonValue& top, QByteArray* bytes, int* count,
                QString* reason) {
    const int most = runtime::ValueCount(tag.valueSpec, tag.count);
    QStringList texts;
    // A lone value becomes a list of one, so both forms take the same path.
    const QJsonArray list = top.isArray() ? top.toArray() : QJsonArray{top};
    // Fewer values than the tag holds are allowed; they fill it from its first unit.
    if (list.isEmpty() || list.size() > most) {
        *reason = QStringLiteral("%1 values for a tag of %2").arg(list.size()).arg(most);
        return false;
    }
    for (const QJsonValue& v : list) {
        QString text;
        if (!ValueText(tag, v, &text, reason)) return false;
        // Numeric texts hold no comma by now, so joining 1 and 2 as "1,2" keeps one text per value
        // for EncodeValues.
        texts << text;
    }
    std::vector<uint16_t> units;
    // A string tag holds one value: its text, commas and all.
    if (!runtime::EncodeValues(tag.valueSpec, texts.join(QLatin1Char(',')), most, &units, reason))
        return false;
    *bytes = EncodeUnits(tag, units);
    *count = int(units.size());
    return true;
}

} // namespace

bool ParseValue(const runtime::Tag& tag, const QByteArray& jsonIn, QByteArray* bytes, int* count,
                QString* reason) {
    const QByteArray json = jsonIn.trimmed();
    // Wrapped in an array so that a bare number or true/false parses as JSON too.
    QJsonParseError err{};
    // Text such as 1,2 would become a valid array of two, hence the size check below. [1,2]
    // becomes [[1,2]], whose single element is passed on as an array.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + json + "]", &err);
    if (json.isEmpty() || err.error != QJsonParseError::NoError || !doc.isArray() ||
        doc.array().size() != 1) {
        *reason = QStringLiteral("the value is not a JSON number, string, true/false or array");
        return false;
    }
    return ParseValue(tag, doc.array().at(0), bytes, count, reason);
}

// Here count is in units, not values: one value of a two-word type gives 2.
bool ParseValue(const runtime::Tag& tag, const QJsonValue& top, QByteArray* bytes, int* count,
                QString* reason) {
    if (tag.Typed()) return ParseTyped(tag, top, bytes, count, reason);
    std::vector<uint16_t> units;
    if (top.isArray()) {
        const QJsonArray a = top.toArray();
        if (a.isEmpty() || a.size() > tag.count) {
            *reason = QStringLiteral("%1 values for a tag of %2").arg(a.size()).arg(tag.count);
            return false;
        }
        for (const QJsonValue& v : a) {
            // The first bad element refuses the whole array, nested arrays included, so no partial
            // write results.
            uint16_t u = 0;
            if (!UnitOf(tag, v, &u, reason)) return false;
            units.push_back(u);
        }
    } else {
        uint16_t u = 0;
        if (!UnitOf(tag, top, &u, reason)) return false;
        units.push_back(u);
    }
    *bytes = EncodeUnits(tag, units);
    *count = int(units.size());
    return true;
}

int WordsPerValue(const runtime::Tag& tag) {
    // A typed bit tag also counts 1, whatever its data type.
    if (!tag.Typed() || runtime::IsBitType(tag.regType)) return 1;
    return runtime::UnitsOf(tag.valueSpec.type, tag.valueSpec.stringLength);
}

} // namespace talvek::gateway

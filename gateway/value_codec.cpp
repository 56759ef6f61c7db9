#include "value_codec.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>

#include <cmath>

namespace talvek::gateway {

std::vector<uint16_t> DecodeImage(const host::Tag& tag, const QByteArray& bytes) {
    std::vector<uint16_t> units(size_t(tag.count), 0);
    const bool bits = host::IsBitType(tag.regType);
    for (int i = 0; i < tag.count; ++i) {
        if (bits) {
            if (i < bytes.size()) units[size_t(i)] = bytes.at(i) ? 1 : 0;
        } else if (2 * i + 1 < bytes.size()) {
            units[size_t(i)] =
                uint16_t(quint8(bytes.at(2 * i)) | uint16_t(quint8(bytes.at(2 * i + 1))) << 8);
        }
    }
    return units;
}

QByteArray ValueJson(const host::Tag& tag, const std::vector<uint16_t>& units) {
    if (tag.count == 1 && units.size() == 1) return QByteArray::number(units[0]);
    QByteArray out = "[";
    for (size_t i = 0; i < units.size(); ++i) {
        if (i) out += ',';
        out += QByteArray::number(units[i]);
    }
    out += ']';
    return out;
}

bool Differs(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, double deadband) {
    if (a.size() != b.size()) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(double(a[i]) - double(b[i]));
        if (deadband <= 0 ? d > 0 : d > deadband) return true;
    }
    return false;
}

QByteArray EncodeUnits(const host::Tag& tag, const std::vector<uint16_t>& units) {
    QByteArray bytes;
    const bool bits = host::IsBitType(tag.regType);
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

bool UnitOf(const host::Tag& tag, const QJsonValue& v, uint16_t* unit, QString* reason) {
    const bool bits = host::IsBitType(tag.regType);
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
    if (bits ? (d != 0 && d != 1) : (d < -32768 || d > 65535)) {
        *reason = bits ? QStringLiteral("a bit takes 0 or 1, not %1").arg(d)
                       : QStringLiteral("%1 is outside -32768..65535").arg(d);
        return false;
    }
    *unit = uint16_t(int32_t(d) & 0xFFFF);
    return true;
}

} // namespace

bool ParseValue(const host::Tag& tag, const QByteArray& jsonIn, QByteArray* bytes, int* count,
                QString* reason) {
    const QByteArray json = jsonIn.trimmed();
    // Wrapped in an array so that a bare number or true/false parses as JSON too.
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + json + "]", &err);
    if (json.isEmpty() || err.error != QJsonParseError::NoError || !doc.isArray() ||
        doc.array().size() != 1) {
        *reason = QStringLiteral("the value is not a JSON number, true/false or array");
        return false;
    }
    return ParseValue(tag, doc.array().at(0), bytes, count, reason);
}

bool ParseValue(const host::Tag& tag, const QJsonValue& top, QByteArray* bytes, int* count,
                QString* reason) {
    std::vector<uint16_t> units;
    if (top.isArray()) {
        const QJsonArray a = top.toArray();
        if (a.isEmpty() || a.size() > tag.count) {
            *reason = QStringLiteral("%1 values for a tag of %2").arg(a.size()).arg(tag.count);
            return false;
        }
        for (const QJsonValue& v : a) {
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

QString AddressTextAt(const host::Tag& tag, int offset) {
    const int64_t a = int64_t(tag.address) + offset;
    if (tag.regType >= 0 && tag.regType <= 5) {
        // Word digits and one hex digit for the bit: bit address 1610 is "100A".
        static const char hex[] = "0123456789ABCDEF";
        return QString::number(a / 16) + QLatin1Char(hex[a % 16]);
    }
    return QString::number(a);
}

} // namespace talvek::gateway

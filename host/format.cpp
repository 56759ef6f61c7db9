#include "format.h"

namespace talvek::host {

namespace {
bool signedWords = false;
bool rawValues = false;
} // namespace

void SetSignedWords(bool on) {
    signedWords = on;
}

void SetRawValues(bool on) {
    rawValues = on;
}

bool ShowsEngineering(const Tag& tag) {
    return tag.Typed() && !rawValues;
}

bool ShownValues(const Tag& tag, const QByteArray& bytes, std::vector<Value>* values,
                 QString* reason) {
    if (ShowsEngineering(tag))
        return DecodeBytes(tag.valueSpec, IsBitType(tag.regType), bytes, values, reason);
    values->clear();
    for (int n : Numbers(tag, bytes)) {
        Value v;
        v.i = n;
        values->push_back(v);
    }
    return true;
}

QJsonArray ValuesJson(const Tag& tag, const QByteArray& bytes) {
    std::vector<Value> values;
    QString reason;
    QJsonArray a;
    if (ShownValues(tag, bytes, &values, &reason))
        for (const Value& v : values) a.append(ValueJson(v));
    return a;
}

QString TagTypeName(const Tag& tag) {
    if (!tag.valueSpec.typeGiven || IsBitType(tag.regType)) return TypeName(tag.regType);
    return TypeName(tag.regType) + QLatin1Char('/') +
           DataTypeName(tag.valueSpec.type, tag.valueSpec.stringLength);
}

std::vector<int> Numbers(const Tag& tag, const QByteArray& bytes) {
    std::vector<int> out;
    if (IsBitType(tag.regType)) {
        for (int i = 0; i < tag.count && i < int(bytes.size()); ++i)
            out.push_back(bytes.at(i) ? 1 : 0);
    } else {
        for (int i = 0; i < tag.count && 2 * i + 1 < int(bytes.size()); ++i) {
            const int w = uint8_t(bytes.at(2 * i)) | (uint8_t(bytes.at(2 * i + 1)) << 8);
            out.push_back(signedWords && w >= 0x8000 ? w - 0x10000 : w);
        }
    }
    return out;
}

QString DecimalText(const Tag& tag, const QByteArray& bytes) {
    if (ShowsEngineering(tag)) {
        std::vector<Value> values;
        QString reason;
        if (!ShownValues(tag, bytes, &values, &reason)) return QStringLiteral("invalid: ") + reason;
        return ValuesText(values, tag.valueSpec.unit);
    }
    QStringList parts;
    for (int v : Numbers(tag, bytes)) parts << QString::number(v);
    return parts.join(QLatin1Char(' '));
}

QString HexText(const Tag& tag, const QByteArray& bytes) {
    if (IsBitType(tag.regType)) return QString();
    QStringList parts;
    for (int v : Numbers(tag, bytes))
        parts << QStringLiteral("0x%1")
                     .arg(v & 0xFFFF, 4, 16, QLatin1Char('0'))
                     .toUpper()
                     .replace(QStringLiteral("0X"), QStringLiteral("0x"));
    return parts.join(QLatin1Char(' '));
}

bool ParseWriteValues(const Tag& tag, const QString& text, QByteArray* bytes, int* count,
                      QString* reason) {
    if (ShowsEngineering(tag)) {
        if (EncodeBytes(tag.valueSpec, IsBitType(tag.regType), text, ValueCount(tag.valueSpec, tag.count),
                        bytes, count, reason))
            return true;
        *reason = QStringLiteral("'%1' (%2): %3")
                      .arg(tag.name, DataTypeName(tag.valueSpec.type, tag.valueSpec.stringLength), *reason);
        return false;
    }
    const QStringList parts = text.split(QLatin1Char(','));
    for (int i = 0; i < int(parts.size()); ++i)
        if (parts.at(i).trimmed().isEmpty()) {
            *reason = QStringLiteral("value %1 of '%2' for '%3' is empty")
                          .arg(i + 1)
                          .arg(text, tag.name);
            return false;
        }
    if (int(parts.size()) > tag.count) {
        *reason = QStringLiteral("%1 values for '%2', which has %3")
                      .arg(parts.size())
                      .arg(tag.name)
                      .arg(tag.count);
        return false;
    }
    const bool bits = IsBitType(tag.regType);
    bytes->clear();
    for (const QString& raw : parts) {
        const QString p = raw.trimmed();
        bool ok = false;
        qlonglong v = 0;
        if (p.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive) && p.size() > 2)
            v = p.mid(2).toLongLong(&ok, 16);
        else
            v = p.toLongLong(&ok, 10);
        if (bits) {
            if (!ok || (v != 0 && v != 1)) {
                *reason = QStringLiteral("bit value '%1' for '%2' is not 0 or 1").arg(p, tag.name);
                return false;
            }
            bytes->append(char(v));
        } else {
            if (!ok || v < -32768 || v > 65535) {
                *reason = QStringLiteral("word value '%1' for '%2' is not a number from -32768 "
                                         "to 65535 or 0x0000 to 0xFFFF")
                              .arg(p, tag.name);
                return false;
            }
            const uint16_t w = uint16_t(v & 0xFFFF);
            bytes->append(char(w & 0xFF));
            bytes->append(char(w >> 8));
        }
    }
    *count = int(parts.size());
    return true;
}

QString RenderTable(const QStringList& header, const std::vector<QStringList>& rows) {
    std::vector<int> width(size_t(header.size()), 0);
    auto measure = [&](const QStringList& row) {
        for (int i = 0; i < int(row.size()) && i < int(width.size()); ++i)
            width[size_t(i)] = std::max(width[size_t(i)], int(row.at(i).size()));
    };
    measure(header);
    for (const QStringList& r : rows) measure(r);
    QString out;
    auto line = [&](const QStringList& row) {
        QString l;
        for (int i = 0; i < int(row.size()); ++i) {
            if (i + 1 == int(row.size()))
                l += row.at(i);
            else
                l += row.at(i).leftJustified(width[size_t(i)]) + QStringLiteral("  ");
        }
        while (l.endsWith(QLatin1Char(' '))) l.chop(1);
        out += l + QLatin1Char('\n');
    };
    line(header);
    for (const QStringList& r : rows) line(r);
    return out;
}

} // namespace talvek::host

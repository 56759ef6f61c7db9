#include "value_types.h"

#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace talvek::runtime {

namespace {

struct TypeInfo {
    DataType type;
    const char* name;
    int units;
    bool isSigned;
    int bits; // width of the raw value
};

const TypeInfo kTypes[] = {
    {DataType::Bit, "bit", 1, false, 1},
    {DataType::Int16, "int16", 1, true, 16},
    {DataType::UInt16, "uint16", 1, false, 16},
    {DataType::Int32, "int32", 2, true, 32},
    {DataType::UInt32, "uint32", 2, false, 32},
    {DataType::Int64, "int64", 4, true, 64},
    {DataType::UInt64, "uint64", 4, false, 64},
    {DataType::Float32, "float32", 2, true, 32},
    {DataType::Float64, "float64", 4, true, 64},
    {DataType::Bcd16, "bcd16", 1, false, 16},
    {DataType::Bcd32, "bcd32", 2, false, 32},
    {DataType::String, "string", 1, false, 0},
};

const TypeInfo& Info(DataType type) {
    for (const TypeInfo& t : kTypes)
        if (t.type == type) return t;
    return kTypes[0];
}

bool IsInteger(DataType t) {
    switch (t) {
    case DataType::Int16:
    case DataType::UInt16:
    case DataType::Int32:
    case DataType::UInt32:
    case DataType::Int64:
    case DataType::UInt64:
        return true;
    default:
        return false;
    }
}

bool IsBcd(DataType t) {
    return t == DataType::Bcd16 || t == DataType::Bcd32;
}

bool IsNumber(DataType t) {
    return t != DataType::Bit && t != DataType::String;
}

constexpr int kMaxStringLength = 4096;
// Doubles hold every integer up to 2^53 exactly.
constexpr double kExact = 9007199254740992.0;
constexpr int64_t kExactInt = int64_t(1) << 53;
// The most decimals a step may have: beyond them a double holds no more digits.
constexpr int kMaxStepDecimals = 15;
// The largest float plus half its last step: 2^128 - 2^103.
constexpr double kFloatLimit = 340282356779733661637539395458142568448.0;

bool MostSignificantFirst(Order o) {
    return o == Order::ABCD || o == Order::BADC;
}

bool BytesSwapped(Order o) {
    return o == Order::BADC || o == Order::DCBA;
}

uint16_t Swap(uint16_t w) {
    return uint16_t((w << 8) | (w >> 8));
}

// The raw value of n words (most significant byte first) in the given order.
uint64_t Gather(const uint16_t* words, int n, Order order) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) {
        uint16_t w = words[MostSignificantFirst(order) ? k : n - 1 - k];
        if (BytesSwapped(order)) w = Swap(w);
        v = (v << 16) | w;
    }
    return v;
}

void Scatter(uint64_t v, int n, Order order, uint16_t* words) {
    for (int k = 0; k < n; ++k) {
        uint16_t w = uint16_t(v >> (16 * (n - 1 - k)));
        if (BytesSwapped(order)) w = Swap(w);
        words[MostSignificantFirst(order) ? k : n - 1 - k] = w;
    }
}

int64_t MinOf(const TypeInfo& t) {
    if (!t.isSigned) return 0;
    return t.bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t(1) << (t.bits - 1));
}

uint64_t MaxOf(const TypeInfo& t) {
    if (t.type == DataType::Bcd16) return 9999;
    if (t.type == DataType::Bcd32) return 99999999;
    if (t.bits == 64) return t.isSigned ? uint64_t(std::numeric_limits<int64_t>::max())
                                        : std::numeric_limits<uint64_t>::max();
    return t.isSigned ? (uint64_t(1) << (t.bits - 1)) - 1 : (uint64_t(1) << t.bits) - 1;
}

QString RangeText(const TypeInfo& t) {
    if (t.type == DataType::Float32) return QStringLiteral("±3.40282e+38");
    if (t.type == DataType::Float64) return QStringLiteral("±1.79769e+308");
    return QStringLiteral("%1 to %2").arg(MinOf(t)).arg(MaxOf(t));
}

// "0x" and upper-case hex digits, at least `digits` of them.
QString Hex(uint64_t v, int digits) {
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(qulonglong(v), digits, 16, QLatin1Char('0')).toUpper();
}

QString ShortestFloat(float f) {
    for (int p = 1; p < 9; ++p) {
        const QString s = QString::number(double(f), 'g', p);
        if (float(s.toDouble()) == f) return s;
    }
    return QString::number(double(f), 'g', 9);
}

const QRegularExpression& IntegerForm() {
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    return re;
}

const QRegularExpression& DecimalForm() {
    static const QRegularExpression re(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    return re;
}

// Digits and exponent of a decimal text in lowest terms: "1.80e3" is {"18", 2}; sign apart.
struct DecimalDigits {
    QString digits;
    int exponent = 0;
    bool operator==(const DecimalDigits& o) const {
        return digits == o.digits && exponent == o.exponent;
    }
};

DecimalDigits DigitsOf(const QString& text) {
    DecimalDigits d;
    QString t = text;
    if (t.startsWith(QLatin1Char('+')) || t.startsWith(QLatin1Char('-'))) t.remove(0, 1);
    const int e = int(t.indexOf(QLatin1Char('e'), 0, Qt::CaseInsensitive));
    if (e >= 0) {
        d.exponent = t.mid(e + 1).toInt();
        t.truncate(e);
    }
    const int point = int(t.indexOf(QLatin1Char('.')));
    if (point >= 0) {
        d.exponent -= int(t.size()) - point - 1;
        t.remove(point, 1);
    }
    int lead = 0;
    while (lead < int(t.size()) && t.at(lead) == QLatin1Char('0')) ++lead;
    t.remove(0, lead);
    while (t.endsWith(QLatin1Char('0'))) {
        t.chop(1);
        ++d.exponent;
    }
    if (t.isEmpty()) d.exponent = 0;
    d.digits = t;
    return d;
}

// Whether a decimal text names exactly the whole number `v` a double holds; beyond 2^53 the
// text's digits may fall between two doubles, and parsing would round them silently.
bool NamesExactly(const QString& text, double v) {
    return DigitsOf(text) == DigitsOf(QString::number(v, 'f', 0));
}

// A double as it is stored. On 32-bit x86 without SSE arithmetic carries 80 bits until a result
// is stored, so a quotient compared with a stored double differs where the stored one would not.
double Stored(double x) {
    volatile double v = x;
    return v;
}

int DecimalsOf(double x) {
    if (!std::isfinite(x)) return -1;
    double p = 1;
    for (int k = 0; k <= kMaxStepDecimals; ++k, p *= 10)
        if (Stored(std::nearbyint(x * p) / p) == x) return k;
    return -1;
}

const QRegularExpression& HexForm() {
    static const QRegularExpression re(QStringLiteral("^0[xX][0-9a-fA-F]+$"));
    return re;
}

bool EncodeString(const ValueSpec& valueSpec, const QString& text, uint16_t* words, int n,
                  QString* error) {
    QByteArray bytes;
    for (int i = 0; i < int(text.size()); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\')) {
            if (i + 1 < int(text.size()) && text.at(i + 1) == QLatin1Char('\\')) {
                bytes.append('\\');
                ++i;
                continue;
            }
            const QString digits = text.mid(i + 2, 2);
            bool ok = digits.size() == 2 && text.at(i + 1) == QLatin1Char('x');
            for (const QChar d : digits) ok = ok && d.unicode() < 128 && std::isxdigit(d.unicode());
            const int v = ok ? digits.toInt(nullptr, 16) : 0;
            if (!ok) {
                *error = QStringLiteral("'%1': a backslash starts \\\\ or \\xNN").arg(text);
                return false;
            }
            bytes.append(char(v));
            i += 3;
            continue;
        }
        if (c.unicode() > 0xFF) {
            *error = QStringLiteral("'%1': character '%2' is not Latin-1").arg(text, c);
            return false;
        }
        bytes.append(char(c.unicode()));
    }
    if (int(bytes.size()) > valueSpec.stringLength) {
        *error = QStringLiteral("'%1' has %2 characters, %3 holds %4")
                     .arg(text)
                     .arg(bytes.size())
                     .arg(DataTypeName(valueSpec.type, valueSpec.stringLength))
                     .arg(valueSpec.stringLength);
        return false;
    }
    bytes.append(QByteArray(2 * n - int(bytes.size()), '\0'));
    for (int k = 0; k < n; ++k) {
        const uint8_t first = uint8_t(bytes.at(2 * k)), second = uint8_t(bytes.at(2 * k + 1));
        words[k] = BytesSwapped(valueSpec.order) ? uint16_t(first << 8 | second)
                                            : uint16_t(second << 8 | first);
    }
    return true;
}

// The raw bit pattern of an integer or BCD value.
uint64_t Pattern(const TypeInfo& t, int64_t signedValue, uint64_t unsignedValue, bool negative) {
    if (IsBcd(t.type)) {
        uint64_t v = unsignedValue, p = 0;
        for (int shift = 0; v; shift += 4, v /= 10) p |= (v % 10) << shift;
        return p;
    }
    const uint64_t mask = t.bits == 64 ? ~uint64_t(0) : (uint64_t(1) << t.bits) - 1;
    return (negative ? uint64_t(signedValue) : unsignedValue) & mask;
}

} // namespace

QString DataTypeName(DataType type, int stringLength) {
    const QString name = QString::fromLatin1(Info(type).name);
    if (type == DataType::String && stringLength > 0)
        return QStringLiteral("%1:%2").arg(name).arg(stringLength);
    return name;
}

bool ParseDataType(const QString& textIn, DataType* type, int* stringLength) {
    const QString text = textIn.trimmed().toLower();
    for (const TypeInfo& t : kTypes) {
        if (text == QLatin1String(t.name)) {
            *type = t.type;
            *stringLength = 0;
            return true;
        }
    }
    if (text.startsWith(QStringLiteral("string:"))) {
        const QString n = text.mid(7);
        bool ok = false;
        const int len = n.toInt(&ok);
        if (!ok || !IntegerForm().match(n).hasMatch() || len < 1 || len > kMaxStringLength)
            return false;
        *type = DataType::String;
        *stringLength = len;
        return true;
    }
    return false;
}

QString OrderName(Order order) {
    switch (order) {
    case Order::ABCD:
        return QStringLiteral("ABCD");
    case Order::CDAB:
        return QStringLiteral("CDAB");
    case Order::BADC:
        return QStringLiteral("BADC");
    case Order::DCBA:
        return QStringLiteral("DCBA");
    }
    return QString();
}

bool ParseOrder(const QString& text, Order* order) {
    const QString t = text.trimmed().toUpper();
    for (Order o : {Order::ABCD, Order::CDAB, Order::BADC, Order::DCBA}) {
        if (t == OrderName(o)) {
            *order = o;
            return true;
        }
    }
    return false;
}

int UnitsOf(DataType type, int stringLength) {
    if (type == DataType::String) return stringLength > 0 ? (stringLength + 1) / 2 : 1;
    return Info(type).units;
}

bool CheckCount(ValueSpec* valueSpec, bool bitRegister, int count, QString* reason) {
    if (bitRegister) {
        if (valueSpec->typeGiven && valueSpec->type != DataType::Bit) {
            *reason = QStringLiteral("%1 needs a word register type; this one counts bits")
                          .arg(DataTypeName(valueSpec->type, valueSpec->stringLength));
            return false;
        }
        if (valueSpec->Scaled() || valueSpec->deadband != 0 || valueSpec->orderGiven) {
            *reason = QStringLiteral("bits take no order, scale, offset or deadband");
            return false;
        }
        valueSpec->type = DataType::Bit;
        return true;
    }
    if (valueSpec->type == DataType::Bit) {
        if (valueSpec->typeGiven) {
            *reason = QStringLiteral("bit goes with a bit register type (h:bit, l:bit, ...)");
            return false;
        }
        valueSpec->type = DataType::UInt16;
    }
    if (valueSpec->type == DataType::String && valueSpec->stringLength == 0) valueSpec->stringLength = 2 * count;
    const int units = UnitsOf(valueSpec->type, valueSpec->stringLength);
    const QString name = DataTypeName(valueSpec->type, valueSpec->stringLength);
    if (count < units) {
        *reason = QStringLiteral("%1 needs %2 words, the count gives %3").arg(name).arg(units).arg(count);
        return false;
    }
    if (valueSpec->type == DataType::String && count != units) {
        *reason = QStringLiteral("%1 takes %2 words, the count gives %3").arg(name).arg(units).arg(count);
        return false;
    }
    if (count % units != 0) {
        *reason = QStringLiteral("count %1 is not a multiple of the %2 words of %3")
                      .arg(count)
                      .arg(units)
                      .arg(name);
        return false;
    }
    return true;
}

int ValueCount(const ValueSpec& valueSpec, int count) {
    return count / UnitsOf(valueSpec.type, valueSpec.stringLength);
}

void ApplyDefaultOrder(ValueSpec* valueSpec, Order linkOrder) {
    if (!valueSpec->orderGiven) valueSpec->order = linkOrder;
}

double Value::Number() const {
    switch (kind) {
    case Int:
        return double(i);
    case UInt:
        return double(u);
    case Real:
        return d;
    case Text:
        break;
    }
    return 0;
}

bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
    case Int:
        return i == o.i;
    case UInt:
        return u == o.u;
    case Real:
        return d == o.d || (std::isnan(d) && std::isnan(o.d));
    case Text:
        return text == o.text;
    }
    return false;
}

QString ValueText(const Value& v) {
    switch (v.kind) {
    case Value::Int:
        return QString::number(qlonglong(v.i));
    case Value::UInt:
        return QString::number(qulonglong(v.u));
    case Value::Real:
        if (std::isnan(v.d)) return QStringLiteral("nan");
        if (std::isinf(v.d)) return v.d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
        if (v.scaled && v.decimals >= 0) return QString::number(v.d, 'f', v.decimals);
        if (v.d == 0) return std::signbit(v.d) ? QStringLiteral("-0") : QStringLiteral("0");
        if (v.single) return ShortestFloat(float(v.d));
        if (v.scaled) return QString::number(v.d, 'g', 15);
        return QString::number(v.d, 'g', QLocale::FloatingPointShortest);
    case Value::Text:
        break;
    }
    QString out;
    for (const QChar c : v.text) {
        const ushort u = c.unicode();
        if (u == '\\')
            out += QStringLiteral("\\\\");
        else if (u < 0x20 || u == 0x7F)
            out += QStringLiteral("\\x") + Hex(u, 2).mid(2);
        else
            out += c;
    }
    return out;
}

QJsonValue ValueJson(const Value& v) {
    switch (v.kind) {
    case Value::Int:
        // Compared as integers: 2^53 + 1 would round to 2^53 as a double.
        if (v.i >= -kExactInt && v.i <= kExactInt) return double(v.i);
        return ValueText(v);
    case Value::UInt:
        if (v.u <= uint64_t(kExactInt)) return double(v.u);
        return ValueText(v);
    case Value::Real:
        if (!std::isfinite(v.d)) return ValueText(v);
        // The number as the text form shows it, so that JSON and tables agree.
        return ValueText(v).toDouble();
    case Value::Text:
        break;
    }
    return v.text;
}

int StepDecimals(const ValueSpec& valueSpec) {
    const int scale = DecimalsOf(valueSpec.scale), offset = DecimalsOf(valueSpec.offset);
    return scale < 0 || offset < 0 ? -1 : std::max(scale, offset);
}

double ScaledValue(const ValueSpec& valueSpec, double raw, int* decimalsOut) {
    const double x = Stored(raw * valueSpec.scale + valueSpec.offset);
    // Only a whole raw value makes steps: a float's raw has digits of its own.
    int decimals =
        IsInteger(valueSpec.type) || IsBcd(valueSpec.type) ? StepDecimals(valueSpec) : -1;
    double p = 1;
    for (int k = 0; k < decimals; ++k) p *= 10;
    // Beyond 2^53 units of the last decimal a double has no digits to round away.
    if (decimals >= 0 && !(std::isfinite(x) && std::fabs(x * p) < kExact)) decimals = -1;
    if (decimalsOut) *decimalsOut = decimals;
    if (decimals < 0) return x;
    const double rounded = Stored(std::nearbyint(x * p) / p);
    return rounded == 0 ? 0.0 : rounded; // no "-0.0" from rounding noise
}

bool DecodeValue(const ValueSpec& valueSpec, const uint16_t* units, int n, Value* value,
                 QString* error) {
    const TypeInfo& t = Info(valueSpec.type);
    const int need = UnitsOf(valueSpec.type, valueSpec.stringLength);
    if (n < need) {
        *error = QStringLiteral("%1 needs %2 words, %3 given")
                     .arg(DataTypeName(valueSpec.type, valueSpec.stringLength))
                     .arg(need)
                     .arg(n);
        return false;
    }
    Value v;
    if (valueSpec.type == DataType::Bit) {
        v.kind = Value::Int;
        v.i = units[0] ? 1 : 0;
        *value = v;
        return true;
    }
    if (valueSpec.type == DataType::String) {
        v.kind = Value::Text;
        for (int i = 0; i < valueSpec.stringLength; ++i) {
            const uint16_t w = units[i / 2];
            const bool high = (i % 2 == 0) == BytesSwapped(valueSpec.order);
            const uint8_t b = uint8_t(high ? w >> 8 : w & 0xFF);
            if (b == 0) break; // text ends at the first NUL: the rest is padding
            v.text += QChar(ushort(b));
        }
        *value = v;
        return true;
    }
    const uint64_t raw = Gather(units, need, valueSpec.order);
    if (IsBcd(valueSpec.type)) {
        uint64_t decimal = 0;
        for (int shift = 4 * (4 * need - 1); shift >= 0; shift -= 4) {
            const unsigned digit = unsigned(raw >> shift) & 0xF;
            if (digit > 9) {
                *error = QStringLiteral("%1 is no %2 value: digit %3 is above 9")
                              .arg(Hex(raw, 4 * need), DataTypeName(valueSpec.type), Hex(digit, 1));
                return false;
            }
            decimal = decimal * 10 + digit;
        }
        v.kind = Value::UInt;
        v.u = decimal;
    } else if (valueSpec.type == DataType::Float32) {
        const uint32_t bits = uint32_t(raw);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        v.kind = Value::Real;
        v.d = double(f);
        v.single = true;
    } else if (valueSpec.type == DataType::Float64) {
        std::memcpy(&v.d, &raw, sizeof v.d);
        v.kind = Value::Real;
    } else if (t.isSigned) {
        v.kind = Value::Int;
        // Sign-extend the raw value from its width.
        const int shift = 64 - t.bits;
        v.i = int64_t(raw << shift) >> shift;
    } else {
        v.kind = Value::UInt;
        v.u = raw;
    }
    if (valueSpec.Scaled()) {
        const double x = v.Number();
        v = Value();
        v.kind = Value::Real;
        v.d = ScaledValue(valueSpec, x, &v.decimals);
        v.scaled = true;
    }
    *value = v;
    return true;
}

bool DecodeValues(const ValueSpec& valueSpec, const std::vector<uint16_t>& units,
                  std::vector<Value>* values, QString* error) {
    values->clear();
    const int per = UnitsOf(valueSpec.type, valueSpec.stringLength);
    for (size_t at = 0; at + size_t(per) <= units.size(); at += size_t(per)) {
        Value v;
        if (!DecodeValue(valueSpec, units.data() + at, per, &v, error)) return false;
        values->push_back(v);
    }
    return true;
}

bool EncodeValue(const ValueSpec& valueSpec, const QString& textIn, std::vector<uint16_t>* units,
                 QString* error) {
    const TypeInfo& t = Info(valueSpec.type);
    const int n = UnitsOf(valueSpec.type, valueSpec.stringLength);
    std::vector<uint16_t> words(size_t(n), 0);
    const QString name = DataTypeName(valueSpec.type, valueSpec.stringLength);
    if (valueSpec.type == DataType::String) {
        if (!EncodeString(valueSpec, textIn, words.data(), n, error)) return false;
        units->insert(units->end(), words.begin(), words.end());
        return true;
    }
    const QString text = textIn.trimmed();
    if (valueSpec.type == DataType::Bit) {
        if (text != QStringLiteral("0") && text != QStringLiteral("1")) {
            *error = QStringLiteral("bit value '%1' is not 0 or 1").arg(text);
            return false;
        }
        units->push_back(text == QStringLiteral("1") ? 1 : 0);
        return true;
    }
    const QString lower = text.toLower();
    if (lower == QStringLiteral("nan") || lower == QStringLiteral("+nan") ||
        lower == QStringLiteral("-nan")) {
        *error = QStringLiteral("'%1' is not a number: NaN cannot be written").arg(text);
        return false;
    }
    if (lower.contains(QStringLiteral("inf"))) {
        *error = QStringLiteral("'%1' is not finite: %2 takes finite values").arg(text, name);
        return false;
    }
    const bool scaled = valueSpec.Scaled();
    const bool integerRaw = IsInteger(valueSpec.type) || IsBcd(valueSpec.type);
    uint64_t pattern = 0;
    if (HexForm().match(text).hasMatch()) {
        // A raw bit pattern: only where the text is the raw value itself.
        if (!IsInteger(valueSpec.type) || scaled) {
            *error = QStringLiteral("'%1': hex values go with unscaled integer types, not %2")
                         .arg(text, scaled ? name + QStringLiteral(" with a scale or offset") : name);
            return false;
        }
        bool ok = false;
        const qulonglong v = text.mid(2).toULongLong(&ok, 16);
        const uint64_t mask = t.bits == 64 ? ~uint64_t(0) : (uint64_t(1) << t.bits) - 1;
        if (!ok || (v & ~mask) != 0) {
            *error = QStringLiteral("'%1' does not fit the %2 bits of %3").arg(text).arg(t.bits).arg(name);
            return false;
        }
        pattern = v;
    } else if (integerRaw && !scaled && IntegerForm().match(text).hasMatch()) {
        // Exact: no detour through a double.
        const bool negative = text.startsWith(QLatin1Char('-'));
        bool ok = false;
        int64_t sv = 0;
        uint64_t uv = 0;
        if (negative) {
            sv = text.toLongLong(&ok);
            ok = ok && (sv == 0 || (t.isSigned && sv >= MinOf(t)));
        } else {
            uv = text.toULongLong(&ok);
            ok = ok && uv <= MaxOf(t);
        }
        if (!ok) {
            *error = QStringLiteral("'%1' does not fit %2 (%3)").arg(text, name, RangeText(t));
            return false;
        }
        pattern = Pattern(t, sv, uv, negative && sv != 0);
    } else if (DecimalForm().match(text).hasMatch()) {
        bool ok = false;
        const double v = text.toDouble(&ok);
        if (!ok || !std::isfinite(v)) {
            *error = QStringLiteral("'%1' is out of range for %2 (%3)").arg(text, name, RangeText(t));
            return false;
        }
        const double raw = scaled ? (v - valueSpec.offset) / valueSpec.scale : v;
        const QString after =
            scaled ? QStringLiteral(" (raw %1 after scale %2 and offset %3)")
                         .arg(QString::number(raw, 'g', 15), QString::number(valueSpec.scale, 'g', 15),
                              QString::number(valueSpec.offset, 'g', 15))
                   : QString();
        if (!std::isfinite(raw)) {
            *error = QStringLiteral("'%1' does not fit %2 (%3)%4").arg(text, name, RangeText(t), after);
            return false;
        }
        if (integerRaw) {
            const double r = std::nearbyint(raw);
            if (std::fabs(raw - r) > 1e-6) {
                *error = scaled ? QStringLiteral("'%1' falls between two steps of %2%3")
                                      .arg(text, name, after)
                                : QStringLiteral("'%1' is not a whole number, as %2 needs")
                                      .arg(text, name);
                return false;
            }
            if (std::fabs(r) > kExact || (std::fabs(v) >= kExact && !NamesExactly(text, v))) {
                *error = QStringLiteral("'%1' is beyond ±2^53, where this form is not exact: "
                                        "give %2 as a plain integer%3")
                             .arg(text, name, after);
                return false;
            }
            const int64_t ri = int64_t(r);
            const bool fits = ri < 0 ? ri >= MinOf(t) : uint64_t(ri) <= MaxOf(t);
            if (!fits) {
                *error = QStringLiteral("'%1' does not fit %2 (%3)%4").arg(text, name, RangeText(t), after);
                return false;
            }
            pattern = Pattern(t, ri, ri < 0 ? 0 : uint64_t(ri), ri < 0);
        } else if (valueSpec.type == DataType::Float32) {
            // Half a step above the largest float still rounds down to it; from there on a
            // conversion would overflow (which C++ leaves undefined).
            const bool beyond = std::fabs(raw) >= kFloatLimit;
            const float f = beyond ? 0.0f : float(raw);
            if (beyond || (f == 0 && raw != 0)) {
                *error = QStringLiteral("'%1' is %2 the range of float32 (%3)%4")
                             .arg(text, beyond ? QStringLiteral("beyond")
                                               : QStringLiteral("too small for"),
                                  RangeText(t), after);
                return false;
            }
            uint32_t bits = 0;
            std::memcpy(&bits, &f, sizeof bits);
            pattern = bits;
        } else {
            std::memcpy(&pattern, &raw, sizeof pattern);
        }
    } else {
        *error = QStringLiteral("'%1' is not a number for %2").arg(text, name);
        return false;
    }
    Scatter(pattern, n, valueSpec.order, words.data());
    units->insert(units->end(), words.begin(), words.end());
    return true;
}

bool EncodeValues(const ValueSpec& valueSpec, const QString& text, int maxValues,
                  std::vector<uint16_t>* units, QString* error) {
    units->clear();
    const QStringList parts =
        valueSpec.type == DataType::String ? QStringList{text} : text.split(QLatin1Char(','));
    if (int(parts.size()) > maxValues) {
        *error = QStringLiteral("%1 values given, the tag holds %2").arg(parts.size()).arg(maxValues);
        return false;
    }
    for (const QString& p : parts)
        if (!EncodeValue(valueSpec, p, units, error)) return false;
    return true;
}

std::vector<uint16_t> UnitsFromBytes(bool bits, const QByteArray& bytes) {
    std::vector<uint16_t> units;
    UnitsFromBytes(bits, bytes, &units);
    return units;
}

void UnitsFromBytes(bool bits, const QByteArray& bytes, std::vector<uint16_t>* units) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.constData());
    const size_t n = bits ? size_t(bytes.size()) : size_t(bytes.size()) / 2;
    units->resize(n);
    for (size_t i = 0; i < n; ++i)
        (*units)[i] = bits ? uint16_t(b[i] != 0) : uint16_t(b[2 * i] | b[2 * i + 1] << 8);
}

QByteArray BytesFromUnits(bool bits, const std::vector<uint16_t>& units) {
    QByteArray bytes;
    for (uint16_t u : units) {
        if (bits) {
            bytes.append(char(u ? 1 : 0));
        } else {
            bytes.append(char(u & 0xFF));
            bytes.append(char(u >> 8));
        }
    }
    return bytes;
}

bool DecodeBytes(const ValueSpec& valueSpec, bool bits, const QByteArray& bytes,
                 std::vector<Value>* values, QString* error) {
    return DecodeValues(valueSpec, UnitsFromBytes(bits, bytes), values, error);
}

bool EncodeBytes(const ValueSpec& valueSpec, bool bits, const QString& text, int maxValues,
                 QByteArray* bytes, int* units, QString* error) {
    std::vector<uint16_t> u;
    if (!EncodeValues(valueSpec, text, maxValues, &u, error)) return false;
    *bytes = BytesFromUnits(bits, u);
    *units = int(u.size());
    return true;
}

QString ValuesText(const std::vector<Value>& values, const QString& unit) {
    QStringList parts;
    for (const Value& v : values) parts << ValueText(v);
    if (!unit.isEmpty()) parts << unit;
    return parts.join(QLatin1Char(' '));
}

bool ParseTagColumns(const QStringList& fields, QString* station, ValueSpec* valueSpec,
                     QString* reason) {
    station->clear();
    ValueSpec s;
    int at = 0;
    DataType type = DataType::UInt16;
    int length = 0;
    if (!fields.isEmpty() && !ParseDataType(fields.at(0), &type, &length)) {
        if (!fields.at(0).isEmpty() && !IntegerForm().match(fields.at(0)).hasMatch()) {
            *reason = QStringLiteral("'%1' is neither a station (0 to 255) nor a data type")
                          .arg(fields.at(0));
            return false;
        }
        *station = fields.at(0);
        at = 1;
    }
    const QStringList f = fields.mid(at);
    if (f.size() > 6) {
        *reason = QStringLiteral("too many fields: after the count come station, data type, "
                                 "order, scale, offset, unit, deadband");
        return false;
    }
    auto field = [&](int i) { return i < int(f.size()) ? f.at(i) : QString(); };
    auto number = [&](int i, const char* what, double* out) {
        if (field(i).isEmpty()) return true;
        bool ok = false;
        const double v = field(i).toDouble(&ok);
        if (!ok || !std::isfinite(v) || !DecimalForm().match(field(i)).hasMatch()) {
            *reason = QStringLiteral("%1 '%2' is not a number").arg(QLatin1String(what), field(i));
            return false;
        }
        *out = v;
        return true;
    };
    if (!field(0).isEmpty()) {
        if (!ParseDataType(field(0), &s.type, &s.stringLength)) {
            *reason = QStringLiteral("unknown data type '%1' (bit, int16, uint16, int32, uint32, "
                                     "int64, uint64, float32, float64, bcd16, bcd32, string:N)")
                          .arg(field(0));
            return false;
        }
        s.typeGiven = true;
    }
    if (!field(1).isEmpty()) {
        if (!ParseOrder(field(1), &s.order)) {
            *reason = QStringLiteral("unknown order '%1' (ABCD, CDAB, BADC or DCBA)").arg(field(1));
            return false;
        }
        s.orderGiven = true;
    }
    if (!number(2, "scale", &s.scale) || !number(3, "offset", &s.offset) ||
        !number(5, "deadband", &s.deadband))
        return false;
    s.unit = field(4);
    if (s.scale == 0) {
        *reason = QStringLiteral("scale 0 would make every value the offset");
        return false;
    }
    if (s.deadband < 0) {
        *reason = QStringLiteral("deadband '%1' is below 0").arg(field(5));
        return false;
    }
    if (s.typeGiven && !IsNumber(s.type)) {
        if (s.Scaled() || s.deadband != 0) {
            *reason = QStringLiteral("scale, offset and deadband go with number types, not %1")
                          .arg(DataTypeName(s.type, s.stringLength));
            return false;
        }
        if (s.type == DataType::Bit && s.orderGiven) {
            *reason = QStringLiteral("bits have no byte order");
            return false;
        }
    }
    *valueSpec = s;
    return true;
}

bool SplitTypeSuffix(const QString& text, QString* base, ValueSpec* valueSpec, QString* reason) {
    *valueSpec = ValueSpec();
    const int at = int(text.indexOf(QLatin1Char('@')));
    const int slash = int(text.indexOf(QLatin1Char('/'), at < 0 ? 0 : at));
    if (at < 0 || slash < 0) {
        *base = text;
        return true;
    }
    const QStringList parts = text.mid(slash + 1).split(QLatin1Char('/'));
    QStringList fields;
    fields << QString(); // no station
    fields << parts;
    if (parts.size() > 2 || parts.at(0).isEmpty()) {
        *reason = QStringLiteral("'%1': the suffix is /TYPE or /TYPE/ORDER (h:word@100/float32/CDAB)")
                      .arg(text);
        return false;
    }
    QString station;
    if (!ParseTagColumns(fields, &station, valueSpec, reason)) return false;
    *base = text.left(slash);
    return true;
}

} // namespace talvek::runtime

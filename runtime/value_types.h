// Data types of tags: how the words of a variable become an engineering value and back.
//
// The device's memory is made of 16-bit words. In the host's byte arrays (and in the driver's
// image) a word is two bytes, low byte first; here a word is its value 0..65535 and a bit is a
// unit 0 or 1. A value of several words is read from consecutive words in address order; the
// order of a tag (ABCD, CDAB, BADC, DCBA) says how its bytes are spread over those words. With
// A the most significant byte of a 32-bit value and D the least significant, each pair of
// letters is one word written high byte first, words in address order:
//
//   ABCD  word n = A:B, word n+1 = C:D   most significant word first
//   CDAB  word n = C:D, word n+1 = A:B   least significant word first (the default)
//   BADC  word n = B:A, word n+1 = D:C   most significant word first, bytes swapped
//   DCBA  word n = D:C, word n+1 = B:A   least significant word first, bytes swapped
//
// CDAB is the device's own order: with its low byte at the lower byte address, the bytes of a
// CDAB value lie in memory least significant first. The two properties (which word first,
// whether the bytes of each word are swapped) apply to every width: a 64-bit value in CDAB has
// its least significant word first, a 16-bit value in BADC or DCBA has its bytes swapped.
//
// Text (fixed-length strings) is a sequence, not a number: characters run in address order,
// two per word, the first of each pair in the word's low byte, which is the lower byte
// address, so the bytes of the image read in order are the text. BADC and DCBA swap that: the
// first character of each pair goes into the high byte.
#ifndef TALVEK_RUNTIME_VALUE_TYPES_H
#define TALVEK_RUNTIME_VALUE_TYPES_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <vector>

namespace talvek::runtime {

enum class DataType {
    Bit,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float32,
    Float64,
    Bcd16,
    Bcd32,
    String,
};

enum class Order { ABCD, CDAB, BADC, DCBA };

constexpr Order kDefaultOrder = Order::CDAB;

// "float32", "string:5" (a length of 0: "string").
QString DataTypeName(DataType type, int stringLength = 0);
// Names as DataTypeName gives them, case-insensitive, and "string" / "string:N" (N 1..4096).
bool ParseDataType(const QString& text, DataType* type, int* stringLength);
QString OrderName(Order order);
bool ParseOrder(const QString& text, Order* order);

// How one tag's units are read: its data type, order, scaling and unit.
struct ValueSpec {
    DataType type = DataType::UInt16;
    bool typeGiven = false; // false: the register type's default (bit or uint16)
    int stringLength = 0;   // characters of a String; 0: two per word of the tag's count
    Order order = kDefaultOrder;
    bool orderGiven = false; // false: the link's default order applies
    double scale = 1;        // engineering value = raw × scale + offset
    double offset = 0;
    QString unit;
    double deadband = 0; // logging: least change of a value that is logged (engineering units)

    bool Scaled() const { return scale != 1 || offset != 0; }
};

// Units one value takes: words for word types, 1 for a bit. For a String the length is in
// characters (two per word); 0 counts as one word.
int UnitsOf(DataType type, int stringLength = 0);

// Checks a tag's count against its data type and fills in what the count implies (the length
// of a "string" without one). `bitRegister`: the tag's register type counts bits. Returns
// false with a reason for a load-time message ("float32 needs 2 words, the count gives 1").
bool CheckCount(ValueSpec* valueSpec, bool bitRegister, int count, QString* reason);
// Values a tag holds: its count divided by the units of one value (after CheckCount).
int ValueCount(const ValueSpec& valueSpec, int count);

// Uses the link's order where the tag gives none.
void ApplyDefaultOrder(ValueSpec* valueSpec, Order linkOrder);

// One engineering value. Integers stay exact when unscaled; scaled values are doubles.
struct Value {
    enum Kind { Int, UInt, Real, Text } kind = Int;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    QString text;
    bool single = false; // Real from an unscaled float32: shown with float precision
    bool scaled = false; // Real after scale and offset
    // Of a scaled value: the decimals of its step (StepDecimals), -1 where the step has more
    // than 15 of them. The value is then a whole number of 10^-decimals, shown with exactly
    // that many decimals, and compared with a deadband in those units.
    int decimals = -1;

    double Number() const; // the value as a double (0 for text)
    bool operator==(const Value& o) const;
};

// Decimals of the step of a scaled tag's values: those of its scale or of its offset, whichever
// has more (scale 0.1, offset -40: 1; scale 2: 0); -1 when one of them needs more than 15.
int StepDecimals(const ValueSpec& valueSpec);
// raw × scale + offset as the tool shows it. The raw value of an integer or BCD type is
// whole, so the result is rounded to the nearest multiple of the step's last decimal (0.7 for
// raw 407 × 0.1 − 40, not 0.700000000000003); a float's is not rounded. `decimals` (when
// given) is set as in Value::decimals. Gateways and other writers of values take the same
// figure (DecodeValue gives it).
double ScaledValue(const ValueSpec& valueSpec, double raw, int* decimals = nullptr);

// The text form for tables, lines and logs: integers exact, floats unscaled in the shortest
// form that reads back as the same float, scaled values with the decimals of their step (to
// 15 significant digits where the step has none that fit), "nan",
// "inf", "-inf", "-0"; text with control characters, DEL and '\' escaped as \xNN and "\\".
QString ValueText(const Value& value);
// JSON: a number, or a string where JSON has no number: "nan", "inf", "-inf", and integers
// beyond ±2^53 (a double cannot hold them exactly).
QJsonValue ValueJson(const Value& value);

// Decodes one value from UnitsOf(valueSpec.type) units (words, or 0/1 for a bit). Fails only where
// the units are no value of the type: a BCD nibble above 9.
bool DecodeValue(const ValueSpec& valueSpec, const uint16_t* units, int n, Value* value,
                 QString* error);
// All values of a tag from its units (count units in, ValueCount values out).
bool DecodeValues(const ValueSpec& valueSpec, const std::vector<uint16_t>& units,
                  std::vector<Value>* values, QString* error);

// Encodes an engineering value given as text into the units of one value. Rejects, with a
// message naming the value and the type: a wrong form, NaN, infinity, a value outside the raw
// type's range once scale and offset are removed, a value between two steps of an integer
// type's scale, text too long for a string or not Latin-1.
bool EncodeValue(const ValueSpec& valueSpec, const QString& text, std::vector<uint16_t>* units,
                 QString* error);
// Several values separated by commas (a String takes the whole text as one value), at most
// `maxValues`; the units of the values given, in address order.
bool EncodeValues(const ValueSpec& valueSpec, const QString& text, int maxValues,
                  std::vector<uint16_t>* units, QString* error);

// Units from and to the host's byte arrays: one byte per bit, or two per word low byte first.
std::vector<uint16_t> UnitsFromBytes(bool bits, const QByteArray& bytes);
// The same into `units` (resized; its storage is reused).
void UnitsFromBytes(bool bits, const QByteArray& bytes, std::vector<uint16_t>* units);
QByteArray BytesFromUnits(bool bits, const std::vector<uint16_t>& units);

// The same on the host's byte arrays, as GetRegisterData gives them and SetRegisterData takes
// them: the values of a tag, and the bytes and unit count of the values of a write.
bool DecodeBytes(const ValueSpec& valueSpec, bool bits, const QByteArray& bytes,
                 std::vector<Value>* values, QString* error);
bool EncodeBytes(const ValueSpec& valueSpec, bool bits, const QString& text, int maxValues,
                 QByteArray* bytes, int* units, QString* error);
// "21.5 °C", "1 2 3": the text forms separated by spaces, then the unit if there is one.
QString ValuesText(const std::vector<Value>& values, const QString& unit);

// The optional columns of a tag-file line after the count: [station,] data type, order,
// scale, offset, unit, deadband. Column 5 is the station when it is a number (or empty) and
// the data type when it names one, so that single-station files may leave the station out.
// Empty fields keep their defaults. `fields` starts at column 5. On success `station` holds
// the station field ("" when none).
bool ParseTagColumns(const QStringList& fields, QString* station, ValueSpec* valueSpec,
                     QString* reason);

// A data type suffix of an ad-hoc reference: "h:word@100:2/float32/CDAB". Gives the reference
// without the suffix in `base`; a text without '/' is left as it is with a default valueSpec.
// Without a count the reference takes the words of its values (UnitsOf each).
bool SplitTypeSuffix(const QString& text, QString* base, ValueSpec* valueSpec, QString* reason);

} // namespace talvek::runtime

#endif

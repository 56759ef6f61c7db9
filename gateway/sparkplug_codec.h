// Sparkplug B payloads (sparkplug_b.proto, encoded by protobuf-c): the metrics of tags with
// their data type, value or null, quality and unit; the node's own metrics; and the reading of
// NCMD/DCMD payloads from the broker, with limits.
//
// A tag is one metric. Its data type follows the tag's: bits Boolean, words UInt16, typed tags
// their type (bcd16 UInt16, bcd32 UInt32, float32 Float, float64 Double, string String), and
// Double for a scaled tag; a tag of several values has the array type of its element
// (UInt16Array, BooleanArray, ...), packed into bytes_value as the standard says. Every tag
// metric carries the properties "Quality" (Int32: 192 good, 500 stale, 0 bad) and, where the
// tag has one, "engUnit" (String); a bad value is sent as is_null, with "reason" where known.
#ifndef TALVEK_GATEWAY_SPARKPLUG_CODEC_H
#define TALVEK_GATEWAY_SPARKPLUG_CODEC_H

#include "link_runner.h"
#include "tags.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace talvek::gateway::sparkplug {

// The standard's data type numbers that this gateway uses.
enum DataType : uint32_t {
    kInt16 = 2,
    kInt32 = 3,
    kInt64 = 4,
    kUInt16 = 6,
    kUInt32 = 7,
    kUInt64 = 8,
    kFloat = 9,
    kDouble = 10,
    kBoolean = 11,
    kString = 12,
    kInt16Array = 23,
    kInt32Array = 24,
    kInt64Array = 25,
    kUInt16Array = 27,
    kUInt32Array = 28,
    kUInt64Array = 29,
    kFloatArray = 30,
    kDoubleArray = 31,
    kBooleanArray = 32,
    kStringArray = 33,
};

constexpr int32_t kQualityBad = 0;
constexpr int32_t kQualityGood = 192;
constexpr int32_t kQualityStale = 500;

// A payload from the broker larger than this is refused unread.
constexpr size_t kMaxCommandBytes = 256 * 1024;
// Memory the decoding of one payload may take.
constexpr size_t kMaxDecodeMemory = 4 * 1024 * 1024;

// The metric data type of a tag (an array type for a tag of several values).
uint32_t MetricType(const runtime::Tag& tag);

// Builds one payload. Strings and values are kept until Encode.
class PayloadBuilder {
public:
    explicit PayloadBuilder(uint64_t timestampMs);
    ~PayloadBuilder();
    PayloadBuilder(const PayloadBuilder&) = delete;
    PayloadBuilder& operator=(const PayloadBuilder&) = delete;

    // seq is left out unless set (NDEATH has none).
    void SetSeq(uint64_t seq);
    // A tag's metric: its value when good or stale, null when bad.
    void AddTag(const std::string& name, const runtime::Tag& tag, const TagSnapshot& s,
                const QString& unit);
    void AddInt64(const std::string& name, int64_t v);
    void AddBoolean(const std::string& name, bool v);
    // A String metric; null when `isNull`. Properties as key/value text pairs.
    void AddString(const std::string& name, const QString& v, bool isNull,
                   const std::vector<std::pair<std::string, QString>>& props = {});
    QByteArray Encode() const;

private:
    struct Store;
    std::unique_ptr<Store> s_;
};

// A decoded NCMD/DCMD metric: its name and its value as a write takes it.
struct CommandMetric {
    std::string name;
    bool isNull = false;
    uint32_t datatype = 0; // 0 when not given
    enum Kind { None, Int, Long, Float, Double, Boolean, String, Bytes } kind = None;
    uint64_t integer = 0; // Int, Long, Boolean
    double real = 0;      // Float, Double
    QByteArray bytes;     // String (UTF-8), Bytes
};

// Decodes a command payload with the limits above. False with a reason when it is too large
// or no Sparkplug B payload.
bool DecodeCommand(const QByteArray& payload, std::vector<CommandMetric>* metrics,
                   QString* reason);

// The value of a command metric as the tag write path takes it (a number, a boolean, a string
// or an array of them), read as the tag's data type. False with a reason when the metric's
// value does not fit the tag (a null, another kind, a cut array).
bool CommandValue(const CommandMetric& m, const runtime::Tag& tag, QJsonValue* value,
                  QString* reason);

// A payload sent again later: decoded, given `seq` and, on every metric, is_historical, and
// encoded again. False when `payload` is no payload (it is then not sent).
bool Restamp(const QByteArray& payload, uint64_t seq, bool historical, QByteArray* out);

} // namespace talvek::gateway::sparkplug

#endif

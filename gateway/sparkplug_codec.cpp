/*
 * Turns tag snapshots and single values into Sparkplug B payloads, and received command payloads
 * into JSON values for the write path. On the way out, PayloadBuilder collects metrics in its
 * Store, which owns the memory the protobuf-c structs point to, and Encode packs them. On the way
 * in, DecodeCommand copies the metrics out of the message, then CommandValue reads one by the type
 * of the tag it is meant for. Both ways ask MetricType, so a tag is written in the type it is
 * published with. Restamp decodes a finished payload, changes its seq and historical flags and
 * packs it again. Decoding runs under a memory limit.
 */
#include "sparkplug_codec.h"

#include "sparkplug_b.pb-c.h"
#include "value_types.h"

#include <QtCore/QJsonArray>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace talvek::gateway::sparkplug {

using PbPayload = Talvek__Sparkplug__Payload;
using PbMetric = Talvek__Sparkplug__Payload__Metric;
using PbPropertySet = Talvek__Sparkplug__Payload__PropertySet;
using PbPropertyValue = Talvek__Sparkplug__Payload__PropertyValue;

namespace {

// A range test: it holds only while the array constants from kInt16Array to kStringArray stay
// together, with no scalar type among them.
bool IsArray(uint32_t t) { return t >= kInt16Array && t <= kStringArray; }

// The default stands for kString, the one result of ScalarType without a case here. A new scalar
// type needs its own case here, in ElementOf and in ElementBytes, or its arrays go out as strings.
uint32_t ArrayOf(uint32_t scalar) {
    switch (scalar) {
    case kInt16: return kInt16Array;
    case kInt32: return kInt32Array;
    case kInt64: return kInt64Array;
    case kUInt16: return kUInt16Array;
    case kUInt32: return kUInt32Array;
    case kUInt64: return kUInt64Array;
    case kFloat: return kFloatArray;
    case kDouble: return kDoubleArray;
    case kBoolean: return kBooleanArray;
    default: return kStringArray;
    }
}

// The inverse of ArrayOf. Call it only where IsArray holds: a scalar type would come back as
// kString.
uint32_t ElementOf(uint32_t array) {
    switch (array) {
    case kInt16Array: return kInt16;
    case kInt32Array: return kInt32;
    case kInt64Array: return kInt64;
    case kUInt16Array: return kUInt16;
    case kUInt32Array: return kUInt32;
    case kUInt64Array: return kUInt64;
    case kFloatArray: return kFloat;
    case kDoubleArray: return kDouble;
    case kBooleanArray: return kBoolean;
    default: return kString;
    }
}

// Bytes of one element of a packed array (0: not of fixed size).
int ElementBytes(uint32_t scalar) {
    switch (scalar) {
    case kInt16:
    case kUInt16: return 2;
    case kInt32:
    case kUInt32:
    case kFloat: return 4;
    case kInt64:
    case kUInt64:
    case kDouble: return 8;
    default: return 0;
    }
}

// The order of the tests matters. Without a typed spec the register decides alone: kBoolean for
// bits, otherwise kUInt16. Scaling is asked before the given type because a scaled integer can
// have a fraction: an Int16 of 215 with a factor of 0.1 is 21.5, which only kDouble can carry.
uint32_t ScalarType(const runtime::Tag& tag) {
    using runtime::DataType;
    const runtime::ValueSpec& s = tag.valueSpec;
    const bool bits = runtime::IsBitType(tag.regType);
    if (!tag.Typed()) return bits ? kBoolean : kUInt16;
    if (s.Scaled()) return kDouble;
    if (!s.typeGiven) return bits ? kBoolean : kUInt16;
    switch (s.type) {
    case DataType::Bit: return kBoolean;
    case DataType::Int16: return kInt16;
    case DataType::UInt16: return kUInt16;
    case DataType::Int32: return kInt32;
    case DataType::UInt32: return kUInt32;
    case DataType::Int64: return kInt64;
    case DataType::UInt64: return kUInt64;
    case DataType::Float32: return kFloat;
    case DataType::Float64: return kDouble;
    // Four BCD digits reach 9999 and eight reach 99999999, so the unsigned types of 16 and 32 bits
    // hold them.
    case DataType::Bcd16: return kUInt16;
    case DataType::Bcd32: return kUInt32;
    case DataType::String: return kString;
    }
    return kUInt16;
}

int ValuesOf(const runtime::Tag& tag) {
    return tag.Typed() ? runtime::ValueCount(tag.valueSpec, tag.count) : tag.count;
}

// A Real is rounded half away from zero: 2.5 gives 3 and -2.5 gives -3. Text gives 0. A UInt above
// 2^63-1 comes out negative with the same bits, so unsigned targets go through AsUInt instead.
int64_t AsInt(const runtime::Value& v) {
    switch (v.kind) {
    case runtime::Value::Int: return v.i;
    case runtime::Value::UInt: return int64_t(v.u);
    case runtime::Value::Real: return int64_t(std::llround(v.d));
    case runtime::Value::Text: return 0;
    }
    return 0;
}

// A UInt passes unchanged; other kinds go through AsInt, so a negative one wraps: -1 becomes
// 2^64-1 and, cut to 16 bits by the caller, 65535.
uint64_t AsUInt(const runtime::Value& v) {
    return v.kind == runtime::Value::UInt ? v.u : uint64_t(AsInt(v));
}

template <typename T> void PutLe(std::string* out, T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T)); // the machines this builds for are little-endian
    out->append(reinterpret_cast<const char*>(b), sizeof(T));
}

// protobuf-c's allocations for one decode, counted against kMaxDecodeMemory.
struct Budget {
    size_t used = 0;
};

// Keeps the size in a header before the block, so that BudgetFree can give it back to the budget.
// The header is sizeof(max_align_t) long rather than sizeof(size_t), which keeps the returned
// pointer aligned for every ordinary type. A null result makes the unpack fail, and Decode returns
// false.
void* BudgetAlloc(void* data, size_t size) {
    auto* b = static_cast<Budget*>(data);
    // size is tested alone first: once size and used are both within the limit, their sum cannot
    // wrap around and pass as a small number.
    if (size > kMaxDecodeMemory || b->used + size > kMaxDecodeMemory) return nullptr;
    auto* p = static_cast<size_t*>(std::malloc(size + sizeof(max_align_t)));
    if (!p) return nullptr;
    *p = size;
    b->used += size;
    return reinterpret_cast<char*>(p) + sizeof(max_align_t);
}

// Takes only pointers from BudgetAlloc, since it reads the size stored before the block. Null must
// be accepted: DropUnknown also frees the unknown_fields array of messages that have none.
void BudgetFree(void* data, void* ptr) {
    if (!ptr) return;
    auto* p = reinterpret_cast<size_t*>(static_cast<char*>(ptr) - sizeof(max_align_t));
    static_cast<Budget*>(data)->used -= *p;
    std::free(p);
}

// Owns one decoded message and the allocator it came from. alloc points at budget in the same
// object, so a copy would count against the wrong budget and free the message twice; keep it a
// local variable. The destructor's body runs before the members go, so the allocator still works
// there.
struct Decoded {
    Budget budget;
    ProtobufCAllocator alloc{&BudgetAlloc, &BudgetFree, &budget};
    PbPayload* p = nullptr;
    ~Decoded() {
        if (p) talvek__sparkplug__payload__free_unpacked(p, &alloc);
    }
    // Call it once per object: a second call would overwrite p and lose the first message.
    bool Decode(const QByteArray& bytes) {
        p = talvek__sparkplug__payload__unpack(&alloc, size_t(bytes.size()),
                                               reinterpret_cast<const uint8_t*>(bytes.constData()));
        return p != nullptr;
    }
};

// Drops the unknown fields of a decoded message and of every message in it. protobuf-c keeps
// them and writes them back as they came, also one whose number no field may have (0, when its
// tag came in more bytes than it needs), which it then refuses to read: a payload stamped again
// holds the payload's own fields only. Depth is bounded by the schema, which has no cycle.
void DropUnknown(ProtobufCMessage* m, ProtobufCAllocator* a) {
    // An optional message that is not set arrives here as null.
    if (!m) return;
    for (unsigned i = 0; i < m->n_unknown_fields; ++i) a->free(a->allocator_data, m->unknown_fields[i].data);
    a->free(a->allocator_data, m->unknown_fields);
    // Count and pointer are cleared because free_unpacked would otherwise free the same memory
    // again, and Pack would read from it.
    m->n_unknown_fields = 0;
    m->unknown_fields = nullptr;
    // The fields are reached through the descriptor: offset says where a field lies in the struct,
    // quantifier_offset where its count or its oneof's case lies.
    char* base = reinterpret_cast<char*>(m);
    const ProtobufCMessageDescriptor* d = m->descriptor;
    for (unsigned f = 0; f < d->n_fields; ++f) {
        const ProtobufCFieldDescriptor& fd = d->fields[f];
        if (fd.type != PROTOBUF_C_TYPE_MESSAGE) continue;
        if (fd.label == PROTOBUF_C_LABEL_REPEATED) {
            // A repeated message field is a size_t count and a pointer to an array of message
            // pointers.
            const size_t n = *reinterpret_cast<size_t*>(base + fd.quantifier_offset);
            auto** items = *reinterpret_cast<ProtobufCMessage***>(base + fd.offset);
            for (size_t k = 0; k < n; ++k) DropUnknown(items[k], a);
            continue;
        }
        // A message in a oneof is there only while the oneof's case is that field.
        if ((fd.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0 &&
            *reinterpret_cast<uint32_t*>(base + fd.quantifier_offset) != fd.id)
            continue;
        DropUnknown(*reinterpret_cast<ProtobufCMessage**>(base + fd.offset), a);
    }
}

// The first call sizes the buffer and the second fills it without checking its length, so the
// payload must not change between them.
QByteArray Pack(const PbPayload& p) {
    QByteArray out;
    out.resize(int(talvek__sparkplug__payload__get_packed_size(&p)));
    talvek__sparkplug__payload__pack(&p, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

} // namespace

// The number of values decides between scalar and array: an untyped word tag with count 1 is
// kUInt16, with count 3 kUInt16Array. Only the tag's configuration counts, not the snapshot, so
// the type stays the same when a read fails.
uint32_t MetricType(const runtime::Tag& tag) {
    const uint32_t scalar = ScalarType(tag);
    return ValuesOf(tag) > 1 ? ArrayOf(scalar) : scalar;
}

// Everything a payload points at lives here until it is encoded; deques keep addresses.
struct PayloadBuilder::Store {
    PbPayload payload = TALVEK__SPARKPLUG__PAYLOAD__INIT;
    std::deque<PbMetric> metrics;
    // This may be a vector that moves as it grows: its address is taken only in Encode.
    std::vector<PbMetric*> metricPtrs;
    std::deque<PbPropertySet> sets;
    std::deque<PbPropertyValue> values;
    std::deque<std::vector<PbPropertyValue*>> valuePtrs;
    std::deque<std::vector<char*>> keyPtrs;
    // A short string can keep its characters inside the string object, so a container that moved
    // its strings would leave the pointers given out by Str dangling.
    std::deque<std::string> strings;

    char* Str(std::string s) {
        strings.push_back(std::move(s));
        return &strings.back()[0];
    }
    // The metric starts with neither a value nor is_null, so the caller has to set one of them. A
    // ts of 0 leaves the timestamp out.
    PbMetric* NewMetric(const std::string& name, uint32_t datatype, uint64_t ts) {
        metrics.emplace_back();
        PbMetric* m = &metrics.back();
        talvek__sparkplug__payload__metric__init(m);
        m->name = Str(name);
        m->has_datatype = true;
        m->datatype = datatype;
        if (ts > 0) {
            m->has_timestamp = true;
            m->timestamp = ts;
        }
        metricPtrs.push_back(m);
        return m;
    }
    // Properties: (key, Int32 value) and (key, String value) pairs, in that order.
    void SetProperties(PbMetric* m, const std::vector<std::pair<std::string, int32_t>>& ints,
                       const std::vector<std::pair<std::string, QString>>& texts) {
        // Without properties no set is attached, rather than an empty one.
        if (ints.empty() && texts.empty()) return;
        sets.emplace_back();
        PbPropertySet* set = &sets.back();
        talvek__sparkplug__payload__property_set__init(set);
        keyPtrs.emplace_back();
        valuePtrs.emplace_back();
        // Adds key and value together, because the two lists are parallel: keys[i] names
        // values[i].
        auto add = [&](const std::string& key) {
            keyPtrs.back().push_back(Str(key));
            values.emplace_back();
            PbPropertyValue* v = &values.back();
            talvek__sparkplug__payload__property_value__init(v);
            valuePtrs.back().push_back(v);
            return v;
        };
        for (const auto& kv : ints) {
            PbPropertyValue* v = add(kv.first);
            v->has_type = true;
            v->type = kInt32;
            v->value_case = TALVEK__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            // The field is unsigned, so a negative number travels as its two's complement: -1 as
            // 4294967295.
            v->int_value = uint32_t(kv.second);
        }
        for (const auto& kv : texts) {
            PbPropertyValue* v = add(kv.first);
            v->has_type = true;
            v->type = kString;
            v->value_case = TALVEK__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
            v->string_value = Str(kv.second.toStdString());
        }
        // The pointers are taken only now, after the last push_back, since growing the vectors
        // could have moved their contents.
        set->n_keys = keyPtrs.back().size();
        set->keys = keyPtrs.back().data();
        set->n_values = valuePtrs.back().size();
        set->values = valuePtrs.back().data();
        m->properties = set;
    }
};

// AddInt64, AddBoolean and AddString stamp their metrics with this time as well; AddTag uses the
// snapshot's own.
PayloadBuilder::PayloadBuilder(uint64_t timestampMs) : s_(std::make_unique<Store>()) {
    s_->payload.has_timestamp = true;
    s_->payload.timestamp = timestampMs;
}

PayloadBuilder::~PayloadBuilder() = default;

// Without this call the payload has no seq at all, which is not the same as seq 0.
void PayloadBuilder::SetSeq(uint64_t seq) {
    s_->payload.has_seq = true;
    s_->payload.seq = seq;
}

// Name, type, quality and reason are set before the value is looked at, so a metric that ends up
// null still says why. A snapshot time of 0 or below gives a metric without a timestamp.
void PayloadBuilder::AddTag(const std::string& name, const runtime::Tag& tag, const TagSnapshot& s,
                            const QString& unit) {
    const uint32_t type = MetricType(tag);
    PbMetric* m = s_->NewMetric(name, type, uint64_t(std::max<int64_t>(s.ts, 0)));
    const int32_t quality = s.quality == Quality::Good    ? kQualityGood
                            : s.quality == Quality::Stale ? kQualityStale
                                                          : kQualityBad;
    std::vector<std::pair<std::string, QString>> texts;
    if (!unit.isEmpty()) texts.emplace_back("engUnit", unit);
    if (!s.reason.isEmpty()) texts.emplace_back("reason", s.reason);
    s_->SetProperties(m, {{"Quality", quality}}, texts);
    const size_t want = size_t(ValuesOf(tag));
    // Stale values are still sent, with their quality; bad ones are not. An array goes out whole
    // or as null: if a tag of 4 values has only 3, a reader could not tell which is absent.
    if (s.quality == Quality::Bad || s.values.empty() || (IsArray(type) && s.values.size() != want)) {
        m->has_is_null = true;
        m->is_null = true;
        return;
    }
    if (IsArray(type)) {
        const uint32_t el = ElementOf(type);
        std::string bytes;
        // A boolean array is a 4-byte count and then the bits, highest bit first. Ten values give
        // the count 10 and (10 + 7) / 8 = 2 bytes; value 0 is 0x80 of the first byte, value 9 is
        // 0x40 of the second. The count is needed because the bytes alone could mean 9 to 16
        // values.
        if (el == kBoolean) {
            PutLe<uint32_t>(&bytes, uint32_t(s.values.size()));
            std::string bits((s.values.size() + 7) / 8, '\0');
            for (size_t i = 0; i < s.values.size(); ++i)
                if (AsInt(s.values[i]) != 0) bits[i / 8] = char(bits[i / 8] | (0x80 >> (i % 8)));
            bytes += bits;
        } else {
            // Other arrays have no count: numbers follow each other at fixed size, and each string
            // ends with a zero byte.
            for (const runtime::Value& v : s.values) {
                switch (el) {
                case kInt16: PutLe<int16_t>(&bytes, int16_t(AsInt(v))); break;
                case kUInt16: PutLe<uint16_t>(&bytes, uint16_t(AsUInt(v))); break;
                case kInt32: PutLe<int32_t>(&bytes, int32_t(AsInt(v))); break;
                case kUInt32: PutLe<uint32_t>(&bytes, uint32_t(AsUInt(v))); break;
                case kInt64: PutLe<int64_t>(&bytes, AsInt(v)); break;
                case kUInt64: PutLe<uint64_t>(&bytes, AsUInt(v)); break;
                case kFloat: PutLe<float>(&bytes, float(v.Number())); break;
                case kDouble: PutLe<double>(&bytes, v.Number()); break;
                default: {
                    const QByteArray t = v.text.toUtf8();
                    bytes.append(t.constData(), size_t(t.size()));
                    bytes.push_back('\0');
                }
                }
            }
        }
        // The bytes move into the Store because the metric only points at them and is packed
        // later, in Encode.
        std::string& kept = s_->strings.emplace_back(std::move(bytes));
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE;
        m->bytes_value.len = kept.size();
        m->bytes_value.data = reinterpret_cast<uint8_t*>(&kept[0]);
        return;
    }
    const runtime::Value& v = s.values.front();
    switch (type) {
    case kBoolean:
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        m->boolean_value = AsInt(v) != 0;
        break;
    case kInt16:
    case kInt32:
        // Signed types below 64 bits travel as their 32-bit two's complement.
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
        m->int_value = uint32_t(int32_t(AsInt(v)));
        break;
    case kUInt16:
    case kUInt32:
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
        m->int_value = uint32_t(AsUInt(v));
        break;
    case kInt64:
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        m->long_value = uint64_t(AsInt(v));
        break;
    case kUInt64:
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        m->long_value = AsUInt(v);
        break;
    case kFloat:
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
        m->float_value = float(v.Number());
        break;
    case kDouble:
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
        m->double_value = v.Number();
        break;
    default:
        m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        m->string_value = s_->Str(v.text.toStdString());
    }
}

// A negative v travels as its 64-bit two's complement, since long_value is unsigned.
void PayloadBuilder::AddInt64(const std::string& name, int64_t v) {
    PbMetric* m = s_->NewMetric(name, kInt64, s_->payload.timestamp);
    m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
    m->long_value = uint64_t(v);
}

void PayloadBuilder::AddBoolean(const std::string& name, bool v) {
    PbMetric* m = s_->NewMetric(name, kBoolean, s_->payload.timestamp);
    m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
    m->boolean_value = v;
}

// With isNull, v is ignored but the properties still go out.
void PayloadBuilder::AddString(const std::string& name, const QString& v, bool isNull,
                               const std::vector<std::pair<std::string, QString>>& props) {
    PbMetric* m = s_->NewMetric(name, kString, s_->payload.timestamp);
    s_->SetProperties(m, {}, props);
    if (isNull) {
        m->has_is_null = true;
        m->is_null = true;
        return;
    }
    m->value_case = TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
    m->string_value = s_->Str(v.toStdString());
}


// The count and the pointer are set afresh on each call, so metrics added after one Encode are in
// the next. It can be const because that reaches only the pointer s_, not the Store behind it.
QByteArray PayloadBuilder::Encode() const {
    s_->payload.n_metrics = s_->metricPtrs.size();
    s_->payload.metrics = s_->metricPtrs.data();
    return Pack(s_->payload);
}

// Everything is copied into the CommandMetrics, as the decoded message is freed on return. On
// false the list is empty and reason is set.
bool DecodeCommand(const QByteArray& payload, std::vector<CommandMetric>* metrics,
                   QString* reason) {
    metrics->clear();
    if (size_t(payload.size()) > kMaxCommandBytes) {
        *reason = QStringLiteral("the payload has %1 bytes, more than %2")
                      .arg(payload.size())
                      .arg(kMaxCommandBytes);
        return false;
    }
    Decoded d;
    if (!d.Decode(payload)) {
        *reason = QStringLiteral("the payload is no Sparkplug B payload");
        return false;
    }
    for (size_t i = 0; i < d.p->n_metrics; ++i) {
        const PbMetric* m = d.p->metrics[i];
        CommandMetric c;
        if (m->name) c.name = m->name;
        c.isNull = m->has_is_null && m->is_null;
        if (m->has_datatype) c.datatype = m->datatype;
        // The field that carries the value decides the kind, not the datatype the sender names.
        // Integers are kept as raw unsigned bits here; ScalarJson gives them a sign once the tag's
        // type is known.
        switch (m->value_case) {
        case TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE:
            c.kind = CommandMetric::Int;
            c.integer = m->int_value;
            break;
        case TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE:
            c.kind = CommandMetric::Long;
            c.integer = m->long_value;
            break;
        case TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
            c.kind = CommandMetric::Float;
            c.real = double(m->float_value);
            break;
        case TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
            c.kind = CommandMetric::Double;
            c.real = m->double_value;
            break;
        case TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
            c.kind = CommandMetric::Boolean;
            c.integer = m->boolean_value ? 1 : 0;
            break;
        case TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE:
            c.kind = CommandMetric::String;
            c.bytes = QByteArray(m->string_value ? m->string_value : "");
            break;
        case TALVEK__SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE:
            c.kind = CommandMetric::Bytes;
            c.bytes = QByteArray(reinterpret_cast<const char*>(m->bytes_value.data),
                                 int(m->bytes_value.len));
            break;
        default:
            break;
        }
        metrics->push_back(std::move(c));
    }
    return true;
}

namespace {

// One scalar of the command as the element type `el` of the tag reads it, in the JSON form
// the write path takes (runtime::ValueJson: beyond ±2^53, and nan or inf, as text).
bool ScalarJson(const CommandMetric& m, uint32_t el, QJsonValue* out, QString* reason) {
    runtime::Value v;
    switch (m.kind) {
    case CommandMetric::Int:
        // The cast through int32_t restores the sign: 4294967291 is -5 for a kInt16 or kInt32 tag
        // and stays 4294967291 for a kUInt32 one.
        v.i = el == kInt16 || el == kInt32 ? int64_t(int32_t(uint32_t(m.integer)))
                                           : int64_t(uint32_t(m.integer));
        break;
    case CommandMetric::Long:
        // Only kUInt64 keeps all 64 bits as magnitude: the bits of 2^64-1 mean -1 for a kInt64
        // tag.
        if (el == kUInt64) {
            v.kind = runtime::Value::UInt;
            v.u = m.integer;
        } else {
            v.i = int64_t(m.integer);
        }
        break;
    case CommandMetric::Float:
    case CommandMetric::Double:
        v.kind = runtime::Value::Real;
        v.d = m.real;
        break;
    // Given as the number 1 or 0, the same form CommandValue uses for the elements of a boolean
    // array.
    case CommandMetric::Boolean:
        *out = double(m.integer);
        return true;
    // Text is passed on as text whatever el is; no number is parsed from it here.
    case CommandMetric::String:
        *out = QString::fromUtf8(m.bytes);
        return true;
    default:
        *reason = QStringLiteral("the metric has no value");
        return false;
    }
    *out = runtime::ValueJson(v);
    return true;
}

// Copies because p may lie at an odd address inside the payload. Like PutLe, it relies on a
// little-endian machine.
template <typename T> T GetLe(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

} // namespace

// The tag's type decides the expected form: bytes for an array, anything else for a scalar. value
// is set only on true and reason only on false.
bool CommandValue(const CommandMetric& m, const runtime::Tag& tag, QJsonValue* value,
                  QString* reason) {
    if (m.isNull) {
        *reason = QStringLiteral("a null value cannot be written");
        return false;
    }
    const uint32_t type = MetricType(tag);
    if (!IsArray(type)) {
        if (m.kind == CommandMetric::Bytes) {
            *reason = QStringLiteral("%1 takes one value, not an array").arg(QString::fromStdString(m.name));
            return false;
        }
        return ScalarJson(m, type, value, reason);
    }
    if (m.kind != CommandMetric::Bytes) {
        *reason = QStringLiteral("%1 takes an array (bytes_value)").arg(QString::fromStdString(m.name));
        return false;
    }
    const uint32_t el = ElementOf(type);
    const int maxValues = ValuesOf(tag);
    const QByteArray& b = m.bytes;
    QJsonArray a;
    if (el == kBoolean) {
        if (b.size() < 4) {
            *reason = QStringLiteral("a BooleanArray needs its 4-byte count");
            return false;
        }
        const uint32_t n = GetLe<uint32_t>(b.constData());
        // The count is compared with the tag first, then with the bytes that follow: 10 values
        // need exactly 2 bytes after the count. The sum is done in 64 bits so that a huge count
        // cannot wrap.
        if (n > uint32_t(maxValues) || uint64_t(b.size() - 4) != (uint64_t(n) + 7) / 8) {
            *reason = QStringLiteral("the BooleanArray's count and bytes do not fit the tag's %1 values")
                          .arg(maxValues);
            return false;
        }
        for (uint32_t i = 0; i < n; ++i)
            a.append((uchar(b[int(4 + i / 8)]) & (0x80 >> (i % 8))) ? 1 : 0);
    } else if (el == kString) {
        *reason = QStringLiteral("string arrays cannot be written");
        return false;
    } else {
        // size is not 0 here, as booleans and strings were handled above, so the divisions are
        // defined. Fewer values than the tag has are accepted: a tag of 4 kInt16 values takes 2,
        // 4, 6 or 8 bytes, but not 3 (half a value) or 10 (five values).
        const int size = ElementBytes(el);
        if (b.isEmpty() || b.size() % size != 0 || b.size() / size > maxValues) {
            *reason = QStringLiteral("%1 bytes are not 1 to %2 values of %3 bytes")
                          .arg(b.size())
                          .arg(maxValues)
                          .arg(size);
            return false;
        }
        for (int at = 0; at < b.size(); at += size) {
            const char* p = b.constData() + at;
            CommandMetric one;
            // Each element becomes a CommandMetric of its own, so that ScalarJson converts it
            // exactly like a scalar command. A kInt16 is first widened with its sign: the bytes FB
            // FF are -5 and become 0xFFFFFFFB, which ScalarJson reads as -5; unwidened, 0xFFFB
            // would read as 65531.
            switch (el) {
            case kInt16: one.kind = CommandMetric::Int, one.integer = uint32_t(int32_t(GetLe<int16_t>(p))); break;
            case kUInt16: one.kind = CommandMetric::Int, one.integer = GetLe<uint16_t>(p); break;
            case kInt32: one.kind = CommandMetric::Int, one.integer = uint32_t(GetLe<int32_t>(p)); break;
            case kUInt32: one.kind = CommandMetric::Int, one.integer = GetLe<uint32_t>(p); break;
            case kInt64:
            case kUInt64: one.kind = CommandMetric::Long, one.integer = GetLe<uint64_t>(p); break;
            case kFloat: one.kind = CommandMetric::Float, one.real = double(GetLe<float>(p)); break;
            default: one.kind = CommandMetric::Double, one.real = GetLe<double>(p); break;
            }
            QJsonValue v;
            if (!ScalarJson(one, el, &v, reason)) return false;
            a.append(v);
        }
    }
    *value = a;
    return true;
}

// Names, values and timestamps stay as they were. out is written only on success.
bool Restamp(const QByteArray& payload, uint64_t seq, bool historical, QByteArray* out) {
    Decoded d;
    if (payload.size() > int(kMaxDecodeMemory) || !d.Decode(payload)) return false;
    // Has to come before Pack, which would write the unknown fields out again.
    DropUnknown(&d.p->base, &d.alloc);
    d.p->has_seq = true;
    d.p->seq = seq;
    // The flag is only ever set here: with historical false, metrics already marked keep their
    // mark.
    if (historical)
        for (size_t i = 0; i < d.p->n_metrics; ++i) {
            d.p->metrics[i]->has_is_historical = true;
            d.p->metrics[i]->is_historical = true;
        }
    *out = Pack(*d.p);
    return true;
}

} // namespace talvek::gateway::sparkplug

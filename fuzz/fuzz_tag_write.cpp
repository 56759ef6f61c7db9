// A write from outside to a tag of each data type, as an MQTT …/set payload brings it: the
// raw text, or a JSON object's "value", through the one write path (lookup, writable, the
// value parsed and encoded for the tag's type). What is accepted is whole units inside the
// tag, whole values of a typed tag, and bytes that read back as values of its type.
#include "fuzz_gateway.h"
#include "fuzz_targets.h"

#include "tag_write.h"
#include "value_codec.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace talvek::gateway;
namespace runtime = talvek::runtime;

int FuzzTagWrite(const uint8_t* data, size_t size) {
    const GatewayConfig& config = FuzzPlantConfig();
    const std::vector<LinkRunner*>& links = FuzzPlantLinks();
    if (size < 1) return 0;
    const LinkConfig& link = config.links[0];
    const int t = data[0] % int(link.tags.size());
    const runtime::Tag& tag = link.tags[size_t(t)];
    const QByteArray payload =
        QByteArray(reinterpret_cast<const char*>(data + 1), int(size - 1)).trimmed();

    // The payload as the MQTT side takes it: an object's "value", else the text itself.
    TagWriteValue v;
    if (payload.startsWith('{')) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(payload, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject()) return 0;
        v.json = doc.object().value(QStringLiteral("value"));
        if (v.json.isUndefined()) return 0;
    } else {
        v.raw = payload;
    }

    QByteArray bytes;
    int count = 0;
    QString why;
    const bool ok = v.json.isUndefined() ? ParseValue(tag, v.raw, &bytes, &count, &why)
                                         : ParseValue(tag, v.json, &bytes, &count, &why);
    if (ok) {
        const bool bits = runtime::IsBitType(tag.regType);
        FUZZ_CHECK(count >= 1 && count <= tag.count);
        FUZZ_CHECK(bytes.size() == count * (bits ? 1 : 2));
        if (tag.Typed()) FUZZ_CHECK(count % WordsPerValue(tag) == 0);
        std::vector<uint16_t> units(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            units[size_t(i)] =
                bits ? uint8_t(bytes[i])
                     : uint16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
        if (bits)
            for (uint16_t u : units) FUZZ_CHECK(u <= 1);
        FUZZ_CHECK(EncodeUnits(tag, units) == bytes);
        std::vector<runtime::Value> values;
        QString readBack;
        if (tag.Typed()) FUZZ_CHECK(TagValues(tag, units, &values, &readBack));
    } else {
        FUZZ_CHECK(!why.isEmpty());
    }
    // The same through the write path; a writable tag takes what ParseValue takes, until the
    // links' queue (never worked off here) is full.
    QString reason;
    const bool queued = SubmitTagWrite(
        config, links, link.name, tag.name, v, [](const WriteOutcome&) {}, &reason);
    if (queued) FUZZ_CHECK(ok && link.tagOptions[size_t(t)].writable);
    if (!ok) FUZZ_CHECK(!queued);
    return 0;
}

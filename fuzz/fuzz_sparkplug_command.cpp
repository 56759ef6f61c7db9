// A DCMD payload from the broker, for a tag of each data type: decoded with its limits, each
// metric's value read as the tag's, and what is accepted parsed by the one write path. A
// payload that decodes can be stamped again (as held data is) and still decodes.
#include "fuzz_gateway.h"
#include "fuzz_targets.h"

#include "sparkplug_codec.h"
#include "value_codec.h"

#include <cstdlib>

using namespace talvek::gateway;

int FuzzSparkplugCommand(const uint8_t* data, size_t size) {
    const GatewayConfig& config = FuzzPlantConfig();
    if (size < 1) return 0;
    const LinkConfig& link = config.links[0];
    const talvek::runtime::Tag& tag = link.tags[size_t(data[0] % link.tags.size())];
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), int(size - 1));
    std::vector<sparkplug::CommandMetric> metrics;
    QString why;
    if (!sparkplug::DecodeCommand(payload, &metrics, &why)) {
        if (why.isEmpty()) std::abort();
        return 0;
    }
    for (const sparkplug::CommandMetric& m : metrics) {
        QJsonValue v;
        if (!sparkplug::CommandValue(m, tag, &v, &why)) continue;
        QByteArray bytes;
        int count = 0;
        if (ParseValue(tag, v, &bytes, &count, &why) && (count < 1 || count > tag.count)) std::abort();
    }
    QByteArray again;
    if (!sparkplug::Restamp(payload, 255, true, &again)) std::abort();
    if (!sparkplug::DecodeCommand(again, &metrics, &why) && again.size() <= int(sparkplug::kMaxCommandBytes))
        std::abort();
    return 0;
}

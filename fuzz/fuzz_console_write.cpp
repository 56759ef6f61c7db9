// The body of the gateway console's POST /api/write, parsed as the endpoint parses it and
// taken down the write path: a body is either refused with a reason or names its link, tag
// and a defined value; a write to an unknown link or tag or a read-only tag is never queued.
#include "fuzz_gateway.h"
#include "fuzz_targets.h"

#include "gateway_console.h"

#include <string>

using namespace talvek::gateway;

int FuzzConsoleWrite(const uint8_t* data, size_t size) {
    const GatewayConfig& config = FuzzPlantConfig();
    const std::vector<LinkRunner*>& links = FuzzPlantLinks();
    const std::string text(reinterpret_cast<const char*>(data), size);
    WriteBody body;
    std::string bad;
    if (!ParseWriteBody(text, &body, &bad)) {
        FUZZ_CHECK(!bad.empty());
        return 0;
    }
    FUZZ_CHECK(!body.value.json.isUndefined());
    QString why;
    const bool queued = SubmitTagWrite(
        config, links, body.link, body.tag, body.value, [](const WriteOutcome&) {}, &why);
    const int l = config.LinkIndex(body.link);
    const int t = l < 0 ? -1 : config.links[size_t(l)].TagIndex(body.tag);
    if (queued)
        FUZZ_CHECK(t >= 0 && config.links[size_t(l)].tagOptions[size_t(t)].writable);
    else
        FUZZ_CHECK(!why.isEmpty());
    return 0;
}

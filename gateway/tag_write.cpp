/*
 * Resolves the link and tag names to indexes, parses the value for that tag and hands it with its
 * callback to the link's runner; the first check that fails ends the call with false.
 */
#include "tag_write.h"

#include "value_codec.h"

namespace talvek::gateway {

bool SubmitTagWrite(const GatewayConfig& config, const std::vector<LinkRunner*>& links,
                    const QString& link, const QString& tag, const TagWriteValue& value,
                    std::function<void(const WriteOutcome&)> done, QString* reason) {
    const int l = config.LinkIndex(link);
    // `links` is indexed like config.links; a configured link with no entry there is refused like
    // an unknown name.
    if (l < 0 || size_t(l) >= links.size()) {
        *reason = QStringLiteral("no link '%1'").arg(link);
        return false;
    }
    const LinkConfig& lc = config.links[size_t(l)];
    const int t = lc.TagIndex(tag);
    if (t < 0) {
        *reason = QStringLiteral("link %1 has no tag '%2'").arg(lc.name, tag);
        return false;
    }
    if (!lc.tagOptions[size_t(t)].writable) {
        *reason = QStringLiteral("%1/%2 is read-only").arg(lc.name, tag);
        return false;
    }
    const runtime::Tag& def = lc.tags[size_t(t)];
    WriteRequest w;
    w.tag = t;
    // A JSON null is not undefined, so it goes to the JSON parser and `raw` is ignored.
    const bool ok = value.json.isUndefined()
                        ? ParseValue(def, value.raw, &w.bytes, &w.count, reason)
                        : ParseValue(def, value.json, &w.bytes, &w.count, reason);
    if (!ok) return false;
    w.done = std::move(done);
    if (!links[size_t(l)]->Submit(std::move(w))) {
        *reason = QStringLiteral("too many writes waiting for link %1").arg(lc.name);
        return false;
    }
    return true;
}

} // namespace talvek::gateway

// The one path a write from outside takes to a PLC, for MQTT's …/set topics and the web
// console alike: the link and the tag looked up by name, the tag's writable option, the value
// parsed for the tag's type, the write queued on the link.
#ifndef TALVEK_GATEWAY_TAG_WRITE_H
#define TALVEK_GATEWAY_TAG_WRITE_H

#include "config.h"
#include "link_runner.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <functional>
#include <vector>

namespace talvek::gateway {

// The value to write: a JSON value (from an object's "value"), or the raw text of a payload.
struct TagWriteValue {
    QJsonValue json{QJsonValue::Undefined};
    QByteArray raw; // used when json is undefined
};

// Queues the write. False with the reason when it is refused before it is queued (no such
// link or tag, a read-only tag, a value the tag cannot take, the link's queue full): `done`
// is then not called. Otherwise `done` is called once with the outcome, on the link's thread.
bool SubmitTagWrite(const GatewayConfig& config, const std::vector<LinkRunner*>& links,
                    const QString& link, const QString& tag, const TagWriteValue& value,
                    std::function<void(const WriteOutcome&)> done, QString* reason);

} // namespace talvek::gateway

#endif

// The gateway's configuration file: an INI-style text with [gateway], [mqtt], [modbus], [web],
// [store] and one [link NAME] section per PLC. It is read and checked whole before anything starts; every
// problem is reported as "file:line: reason".
#ifndef TALVEK_GATEWAY_CONFIG_H
#define TALVEK_GATEWAY_CONFIG_H

#include "link.h"
#include "session.h"
#include "settings.h"
#include "sim_link.h"
#include "store.h"
#include "tags.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <map>
#include <vector>

namespace talvek::gateway {

// Per-tag publishing options: the tag file's unit and deadband columns, the link's deadband,
// and the link section's unit.TAG, deadband.TAG and writable.TAG, which take precedence.
struct TagOptions {
    QString unit;         // empty: no unit (published as null)
    double deadband = 0;  // a change of the published value must exceed this to be reported
    bool writable = true; // writes through MQTT or Modbus are accepted
};

// A [link NAME] section: the link's settings as talvek-host takes them (runtime/settings.h:
// kind, tcpHost, serial, sim, timing, settings, cycleMs, ...), and the gateway's own.
struct LinkConfig : runtime::LinkSettings {
    LinkConfig() { cycleMs = 500; }
    QString name;
    int line = 0; // line of the section header, for messages
    QHash<QString, int> keyLines; // the line of each link setting given, by its key
    QString tagFile;
    std::vector<runtime::Tag> tags;
    std::vector<TagOptions> tagOptions; // one per tag
    int staleAfterMs = 0;    // a good value not confirmed for this long turns stale (0: never)
    int TagIndex(const QString& tagName) const;
    // The Sparkplug device a tag belongs to: -1 for the link as one device, else in station
    // mode its station, one device each.
    int SparkplugStationOf(const runtime::Tag& tag) const;
    // That device's id: the link's name, "LINK-STATION" in station mode.
    QString SparkplugDeviceId(int station) const;
};

struct MqttConfig {
    bool enabled = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    QString prefix = QStringLiteral("talvek");
    QString clientId; // default: talvek-gateway-<gateway name>
    int protocol = 5; // 5 or 4 (3.1.1)
    int keepaliveS = 30;
    int refreshMs = 60000; // every value is published again after this long (0: never)
    int queueLimit = 100000;
    int statsMs = 10000; // link counters on <prefix>/<link>/$stats (0: never)
    QString credentialsFile;
    bool tls = false;
    QString caFile, caPath, certFile, keyFile;
    bool tlsInsecure = false;
    // json: <prefix>/<link>/<tag> topics; sparkplug: a Sparkplug B edge node (sparkplug.h).
    enum Format { Json, Sparkplug } format = Json;
    QString groupId;     // Sparkplug group id (needed with format = sparkplug)
    QString edgeNodeId;  // default: the gateway's name
    QString primaryHost; // the primary host application's id; empty: none
};

// One row of the Modbus map: a tag shown from a first address of one of the four tables.
struct MapEntry {
    enum Table { Coil = 0, Discrete = 1, Holding = 2, Input = 3 } table = Holding;
    int address = 0;
    int link = 0;
    int tag = 0;
    int units = 0; // coils or registers the tag takes: its count
    int line = 0;
};
const char* TableName(MapEntry::Table table);

struct ModbusConfig {
    bool enabled = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 502;
    QString mapFile;
    int maxClients = 16;
    int writeTimeoutMs = 30000; // a write not settled in this time is answered as failed
    int idleTimeoutMs =
        60000;    // a client without a whole request for this long is closed (0: never)
    int line = 0; // of the listen key (or the section), for messages
    std::vector<MapEntry> entries;
};

// The web console ([web]): a page with every link and tag, live; see docs/web.md.
struct WebConfig {
    bool enabled = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 8081;
    bool writes = false; // the page's write forms and POST /api/write
    QString tokenFile;   // the access token's file (else TALVEK_WEB_TOKEN)
    int line = 0;        // of the listen key (or the section), for messages
};

// Prometheus metrics on a listener of their own ([metrics]), which serves only /metrics; the
// web console serves /metrics as well. See docs/gateway.md.
struct MetricsConfig {
    bool enabled = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    QString tokenFile; // the access token's file (else TALVEK_WEB_TOKEN)
    int line = 0;      // of the listen key (or the section), for messages
};

struct GatewayConfig {
    QString path;
    QString name = QStringLiteral("gateway");
    QString driverPath; // empty: looked for as talvek-host looks for it
    std::vector<LinkConfig> links;
    MqttConfig mqtt;
    ModbusConfig modbus;
    WebConfig web;
    MetricsConfig metrics;
    StoreConfig store; // [store]: the MQTT messages' queue on disk
    int LinkIndex(const QString& linkName) const;
};

// Reads and checks the file. Returns false with every problem found, one "file:line: reason"
// per entry.
bool LoadConfig(const QString& path, GatewayConfig* config, QStringList* errors);
// The same for text already read; `path` names the file in messages and relative paths in it
// are taken from the directory of `path`.
bool ParseConfig(const QString& text, const QString& path, GatewayConfig* config,
                 QStringList* errors);

// Every key the file takes, as "[SECTION] KEY" ("[link] tcp", "[link] unit.TAG"): for the
// check that each is documented.
QStringList ConfigKeys();

// A duration: "250ms", "2s", "5min", or a number of milliseconds. -1 when it is none.
long long ParseDurationMs(const QString& text);

// A name usable as one MQTT topic level: not empty, no '/', '+', '#', NUL, not starting '$'.
bool IsTopicLevel(const QString& name);

} // namespace talvek::gateway

#endif

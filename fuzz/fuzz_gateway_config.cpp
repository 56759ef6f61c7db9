// The gateway's configuration with its tag file and Modbus map, from one input: the three
// texts separated by NUL bytes, the tag file and the map written where the configuration's
// "tags = tags.csv" and "map = modbus.map" find them. A configuration that is accepted holds
// only what the gateway indexes without further checks: an option per tag, map entries on
// existing links and tags, inside the 65536 addresses of their table. The tag-file text is
// also parsed alone.
#include "fuzz_targets.h"

#include "config.h"
#include "log.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstring>

using namespace talvek::gateway;

namespace {

struct Files {
    QTemporaryDir dir;
    QString conf, tags, map;
    Files() {
        SetLogLevel(kError);
        if (!dir.isValid()) FuzzFail("a temporary directory", __FILE__, __LINE__);
        conf = dir.filePath(QStringLiteral("gateway.conf"));
        tags = dir.filePath(QStringLiteral("tags.csv"));
        map = dir.filePath(QStringLiteral("modbus.map"));
    }
};

FUZZ_HARNESS void Write(const QString& path, const char* data, size_t size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        FuzzFail("write a temporary file", __FILE__, __LINE__);
    f.write(data, qint64(size));
}

} // namespace

int FuzzGatewayConfig(const uint8_t* data, size_t size) {
    static Files* files = new Files;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    const char* parts[3] = {p, end, end};
    size_t lengths[3] = {size, 0, 0};
    for (int i = 0; i < 2; ++i) {
        if (parts[i] == end) break; // nothing left to split (and no pointer for memchr)
        const char* nul =
            static_cast<const char*>(std::memchr(parts[i], 0, size_t(end - parts[i])));
        if (!nul) break;
        lengths[i] = size_t(nul - parts[i]);
        parts[i + 1] = nul + 1;
        lengths[i + 1] = size_t(end - parts[i + 1]);
    }
    Write(files->tags, parts[1], lengths[1]);
    Write(files->map, parts[2], lengths[2]);

    const QString tagText = QString::fromUtf8(parts[1], int(lengths[1]));
    const talvek::runtime::TagFileResult tags =
        talvek::runtime::ParseTags(tagText, QStringLiteral("tags.csv"), false);
    if (tags.error.isEmpty())
        for (const auto& t : tags.tags) FUZZ_CHECK(t.count >= 1 && !t.name.isEmpty());

    GatewayConfig config;
    QStringList errors;
    const bool ok =
        ParseConfig(QString::fromUtf8(parts[0], int(lengths[0])), files->conf, &config, &errors);
    FUZZ_CHECK(ok == errors.isEmpty());
    if (!ok) return 0;
    for (const LinkConfig& l : config.links) FUZZ_CHECK(l.tagOptions.size() == l.tags.size());
    for (const MapEntry& e : config.modbus.entries) {
        FUZZ_CHECK(e.table >= MapEntry::Coil && e.table <= MapEntry::Input);
        FUZZ_CHECK(e.link >= 0 && size_t(e.link) < config.links.size());
        const LinkConfig& l = config.links[size_t(e.link)];
        FUZZ_CHECK(e.tag >= 0 && size_t(e.tag) < l.tags.size());
        FUZZ_CHECK(e.units >= 1 && e.address >= 0 && e.address + e.units <= 65536);
    }
    return 0;
}

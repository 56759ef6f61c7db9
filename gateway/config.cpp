/*
 * Turns the gateway's configuration text into a GatewayConfig, or into a list of errors with their
 * lines. Parse first splits the text into sections of key entries, then gives each section to its
 * own Read function through a Reader, which marks the keys it looks up so that leftovers can be
 * reported as unknown. The Modbus map and the clashes between sections are checked last and only
 * while there are no errors, because both rely on complete links and tags. Errors are collected
 * rather than stopping at the first, and the caller's config is replaced only on success.
 */
#include "config.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <algorithm>
#include <functional>
#include <set>

namespace talvek::gateway {

namespace {

struct Entry {
    QString key;
    QString value;
    int line = 0;
    // Set by every lookup that matches the key; an entry still unset when its section has been
    // read is reported as unknown.
    bool used = false;
};

struct Section {
    QString kind; // gateway, mqtt, modbus, link
    QString name; // the link's name
    int line = 0;
    // Reader hands out pointers into this vector, so it must not grow once reading has begun.
    std::vector<Entry> entries;
};

// Reads one section's keys with their lines, and says where a value is wrong.
class Reader {
public:
    // Holds the section by reference, because the lookups mark its entries as used. The asked set
    // may be null; it is given only when the keys themselves are wanted, as in ConfigKeys.
    Reader(Section& s, const QString& file, const QString& baseDir, QStringList* errors,
           std::set<QString>* asked = nullptr)
        : s_(s), file_(file), baseDir_(baseDir), errors_(errors), asked_(asked) {}

    // Every occurrence of a key that may repeat.
    std::vector<Entry*> All(const char* key) {
        // Recorded before the search, so a key counts as asked for even when the section does not
        // contain it. ConfigKeys depends on this, since it reads empty sections.
        if (asked_) asked_->insert(Where() + QLatin1String(key));
        std::vector<Entry*> found;
        for (Entry& e : s_.entries)
            if (e.key == QLatin1String(key)) {
                e.used = true;
                found.push_back(&e);
            }
        return found;
    }
    // The one occurrence of a key; a second one is an error.
    Entry* One(const char* key) {
        std::vector<Entry*> found = All(key);
        // The error stands on the second occurrence's line. The first is still returned, so its
        // value is checked in the same run; a third occurrence gets no message of its own.
        if (found.size() > 1) Error(found[1]->line, QStringLiteral("'%1' given twice (first on line %2)")
                                                        .arg(QLatin1String(key))
                                                        .arg(found[0]->line));
        return found.empty() ? nullptr : found[0];
    }
    // Adding to this list is what makes the load fail: Parse compares its length with the length
    // at the start. A reader can therefore report and carry on without returning a status.
    void Error(int line, const QString& reason) {
        *errors_ << QStringLiteral("%1:%2: %3").arg(file_).arg(line).arg(reason);
    }
    // An absent key leaves the default in *out, while a key given with nothing after the =
    // overwrites it with an empty text.
    void Text(const char* key, QString* out) {
        if (Entry* e = One(key)) *out = e->value;
    }
    void Path(const char* key, QString* out) {
        if (Entry* e = One(key)) *out = Resolve(e->value);
    }
    // Relative paths count from the configuration file's folder, not from the working directory:
    // with the file in /etc/gw, tags.txt becomes /etc/gw/tags.txt. An empty path stays empty, so
    // that it still means "not set" and does not turn into the folder itself.
    QString Resolve(const QString& p) const {
        return p.isEmpty() || QDir::isAbsolutePath(p) ? p : QDir(baseDir_).filePath(p);
    }
    // A refused value, worded as every settings reader words it.
    void Invalid(const Entry* e, const QString& want) {
        Error(e->line, runtime::InvalidValue(e->value, e->key, want));
    }
    // Both limits are allowed values. On a refusal *out keeps its default, so later checks in the
    // same run still see a usable number.
    void Int(const char* key, int* out, int lo, int hi) {
        Entry* e = One(key);
        if (!e) return;
        long long v = 0;
        if (!runtime::ReadInteger(e->value, lo, hi, &v))
            Invalid(e, QStringLiteral("%1 to %2").arg(lo).arg(hi));
        else
            *out = int(v);
    }
    // A negative result is refused like one above the limit, so callers can use -1 as their own
    // mark for "not given". maxMs must fit an int because of the cast below; the largest limit
    // passed here, 24 hours, is 86400000.
    void Duration(const char* key, int* out, long long maxMs) {
        Entry* e = One(key);
        if (!e) return;
        const long long v = runtime::ParseMillis(e->value);
        if (v < 0 || v > maxMs)
            Invalid(e, QStringLiteral("0 to %1 ms").arg(maxMs));
        else
            *out = int(v);
    }
    void Bool(const char* key, bool* out) {
        Entry* e = One(key);
        if (!e) return;
        if (!runtime::ReadFlag(e->value, out)) Invalid(e, QLatin1String(runtime::kFlagWant));
    }
    // HOST:PORT of a listener: port 0 lets the system pick one.
    // False when the key is not given.
    bool Listen(const char* key, QString* host, int* port, int* line) {
        Entry* e = One(key);
        // Taken before the address is checked and also when it is refused, so later messages about
        // this listener point at its own key instead of the section header.
        if (!e) return false;
        *line = e->line;
        if (!runtime::ReadHostPort(e->value, host, port, 0))
            Invalid(e, QStringLiteral("HOST:PORT, with an IPv6 address in brackets"));
        // True even for a refused address: the key was there, and the caller must not report it as
        // missing on top of the first error.
        return true;
    }
    // Keys of the form PREFIX.NAME (unit.TAG, deadband.TAG).
    std::vector<Entry*> Prefixed(const char* prefix) {
        // Recorded as a pattern, for example "[link] unit.TAG", since the real names depend on the
        // tag file.
        if (asked_) asked_->insert(Where() + QLatin1String(prefix) + QStringLiteral(".TAG"));
        std::vector<Entry*> found;
        const QString p = QLatin1String(prefix) + QLatin1Char('.');
        for (Entry& e : s_.entries)
            if (e.key.startsWith(p)) {
                e.used = true;
                found.push_back(&e);
            }
        return found;
    }
    // Must come after the section's last lookup: whatever has not been asked for by then counts as
    // unknown, including a valid key that is read too late.
    void ReportUnknown() {
        for (const Entry& e : s_.entries)
            if (!e.used)
                Error(e.line, QStringLiteral("unknown key '%1' in [%2]")
                                  .arg(e.key, s_.name.isEmpty() ? s_.kind
                                                                : s_.kind + QLatin1Char(' ') + s_.name));
    }
    Section& section() { return s_; }

private:
    // "[mqtt] ", "[link] ": the section a key is asked for in.
    QString Where() const { return QLatin1Char('[') + s_.kind + QStringLiteral("] "); }
    Section& s_;
    QString file_;
    QString baseDir_;
    QStringList* errors_;
    std::set<QString>* asked_; // every key looked for (ConfigKeys)
};

// The name ends up as a level of the status topic and, where those keys are absent, in the MQTT
// client id and as the Sparkplug edge node id. That is why it is held to the rules of a topic
// level.
void ReadGateway(Reader& r, GatewayConfig* c) {
    if (Entry* e = r.One("name")) {
        if (!IsTopicLevel(e->value))
            r.Error(e->line, QStringLiteral("name '%1' cannot be a topic level (no /, +, #, no "
                                            "leading $)")
                                 .arg(e->value));
        else
            c->name = e->value;
    }
    r.Path("driver", &c->driverPath);
    r.ReportUnknown();
}

// format, group-id, edge-node-id, primary-host: the Sparkplug B edge node's keys.
void ReadSparkplugKeys(Reader& r, MqttConfig* m) {
    // An absent format leaves the default, and the identifiers below are read and checked
    // whichever format is chosen.
    if (Entry* e = r.One("format")) {
        if (e->value == QLatin1String("json")) {
            m->format = MqttConfig::Json;
        } else if (e->value == QLatin1String("sparkplug")) {
            m->format = MqttConfig::Sparkplug;
#ifndef TALVEK_GATEWAY_SPARKPLUG
            r.Error(e->line, QStringLiteral("format = sparkplug: this talvek-gateway was built "
                                            "without Sparkplug B (no protobuf-c)"));
#endif
        } else {
            r.Error(e->line, QStringLiteral("format '%1' is not json or sparkplug").arg(e->value));
        }
    }
    // Stricter than the gateway's name: a space is refused as well. A refused value is not stored.
    auto id = [&](const char* key, QString* out) {
        Entry* e = r.One(key);
        if (!e) return;
        if (!IsTopicLevel(e->value) || e->value.contains(QLatin1Char(' ')))
            r.Error(e->line, QStringLiteral("%1 '%2' cannot be a topic level (no spaces, /, +, #, "
                                            "no leading $)")
                                 .arg(QLatin1String(key), e->value));
        else
            *out = e->value;
    };
    id("group-id", &m->groupId);
    id("edge-node-id", &m->edgeNodeId);
    id("primary-host", &m->primaryHost);
    // Runs after the ids have been read, since the order of keys in the file is free. A missing
    // key has no line, so the section's line is reported.
    if (m->format == MqttConfig::Sparkplug && m->groupId.isEmpty())
        r.Error(r.section().line, QStringLiteral("format = sparkplug needs group-id"));
}

void ReadMqtt(Reader& r, MqttConfig* m) {
    // Writing the section is enough to switch it on. With enabled = no the remaining keys are
    // still read and checked, so errors in a section that is switched off also stop the load.
    m->enabled = true;
    r.Bool("enabled", &m->enabled);
    r.Text("host", &m->host);
    r.Int("port", &m->port, 1, 65535);
    if (Entry* e = r.One("prefix")) {
        // Each level is checked by itself. "plant//a" splits into plant, an empty level and a, and
        // the empty one refuses the whole prefix; a slash at either end fails in the same way.
        const QStringList levels = e->value.split(QLatin1Char('/'));
        bool ok = !e->value.isEmpty();
        for (const QString& l : levels) ok = ok && IsTopicLevel(l);
        if (!ok)
            r.Error(e->line, QStringLiteral("prefix '%1' is not a topic of plain levels (no +, #, "
                                            "empty level or leading $)")
                                 .arg(e->value));
        else
            m->prefix = e->value;
    }
    r.Text("client-id", &m->clientId);
    if (Entry* e = r.One("protocol")) {
        if (e->value == QLatin1String("5"))
            m->protocol = 5;
        else if (e->value == QLatin1String("3.1.1"))
            m->protocol = 4;
        else
            r.Error(e->line, QStringLiteral("protocol '%1' is not 5 or 3.1.1").arg(e->value));
    }
    r.Int("keepalive", &m->keepaliveS, 5, 3600);
    r.Duration("refresh", &m->refreshMs, 24LL * 3600 * 1000);
    r.Int("queue", &m->queueLimit, 1, 10000000);
    r.Duration("stats", &m->statsMs, 24LL * 3600 * 1000);
    if (Entry* e = r.One("credentials")) {
        // Only the path is kept, and the file is tested for being readable but not read. The
        // message names the path as the configuration gives it, not the resolved one.
        m->credentialsFile = r.Resolve(e->value);
        if (!QFileInfo(m->credentialsFile).isReadable())
            r.Error(e->line, QStringLiteral("credentials file '%1' cannot be read").arg(e->value));
    }
    r.Bool("tls", &m->tls);
    r.Path("ca-file", &m->caFile);
    r.Path("ca-path", &m->caPath);
    r.Path("cert-file", &m->certFile);
    r.Path("key-file", &m->keyFile);
    r.Bool("tls-insecure", &m->tlsInsecure);
    if (m->tls && m->caFile.isEmpty() && m->caPath.isEmpty())
        r.Error(r.section().line, QStringLiteral("tls = yes needs ca-file or ca-path"));
    // True when exactly one of the two is empty: a client certificate is of no use without its
    // key, nor the key without the certificate.
    if (m->certFile.isEmpty() != m->keyFile.isEmpty())
        r.Error(r.section().line, QStringLiteral("cert-file and key-file go together"));
    ReadSparkplugKeys(r, m);
    r.ReportUnknown();
}

void ReadModbus(Reader& r, ModbusConfig* m) {
    m->enabled = true;
    // A first value for the case that listen is absent; Listen replaces it with the key's own
    // line. CheckClashes sorts the listeners by this line and prints it.
    m->line = r.section().line;
    r.Bool("enabled", &m->enabled);
    r.Listen("listen", &m->host, &m->port, &m->line);
    // A missing map is an error only while the section is enabled. The file is not opened here,
    // because its lines name links and tags that may come from sections further down.
    if (Entry* e = r.One("map"))
        m->mapFile = r.Resolve(e->value);
    else if (m->enabled)
        r.Error(r.section().line, QStringLiteral("[modbus] needs map = FILE"));
    r.Int("max-clients", &m->maxClients, 1, 1000);
    r.Duration("write-timeout", &m->writeTimeoutMs, 600000);
    r.Duration("idle-timeout", &m->idleTimeoutMs, 24LL * 3600 * 1000);
    r.ReportUnknown();
}

void ReadWeb(Reader& r, WebConfig* w) {
    // Unlike [modbus] and [metrics], this section requires no key: without listen the address and
    // port keep their defaults.
    w->enabled = true;
    w->line = r.section().line;
    r.Bool("enabled", &w->enabled);
    r.Listen("listen", &w->host, &w->port, &w->line);
    r.Bool("writes", &w->writes);
    r.Path("token-file", &w->tokenFile);
    r.ReportUnknown();
}

// [metrics]: a listener of its own for /metrics.
void ReadMetrics(Reader& r, MetricsConfig* m) {
    m->enabled = true;
    m->line = r.section().line;
    r.Bool("enabled", &m->enabled);
    // Listen returns true for a malformed address too, so this message appears only when the key
    // is really absent and the section is enabled.
    if (!r.Listen("listen", &m->host, &m->port, &m->line) && m->enabled)
        r.Error(r.section().line, QStringLiteral("[metrics] needs listen = HOST:PORT"));
    r.Path("token-file", &m->tokenFile);
    r.ReportUnknown();
}

// [store]: the MQTT messages' queue on disk (store.h).
void ReadStore(Reader& r, StoreConfig* st) {
    // This section has no enabled key: writing it switches the store on, and then a path is
    // required.
    st->enabled = true;
    st->line = r.section().line;
    if (Entry* e = r.One("path"))
        st->path = r.Resolve(e->value);
    else
        r.Error(r.section().line, QStringLiteral("[store] needs path = FILE"));
    if (Entry* e = r.One("max-bytes")) {
        // A number of bytes, or with k, M or G (binary multiples).
        QString t = e->value.trimmed();
        long long unit = 1;
        const QString units = QStringLiteral("kmg");
        // Drops an optional B or iB so that only the unit letter is left: 512MiB, 512MB and 512M
        // all become 512M.
        if (t.endsWith(QLatin1String("ib"), Qt::CaseInsensitive)) t.chop(2);
        else if (t.endsWith(QLatin1Char('b'), Qt::CaseInsensitive)) t.chop(1);
        // The empty text has to be caught here, because indexOf finds an empty text at position 0,
        // which would be read as k.
        const int u = t.isEmpty() ? -1 : int(units.indexOf(t.right(1).toLower()));
        if (u >= 0) {
            // k, M and G are positions 0, 1 and 2, giving shifts of 10, 20 and 30 bits. 2G is 2 *
            // 1073741824 = 2147483648 bytes.
            unit = 1LL << (10 * (u + 1));
            t.chop(1);
        }
        bool ok = false;
        // The number may have a fraction and a space before its unit: "1.5 G" gives 1610612736.
        // The lower limit of 65536 is exactly 64k.
        const double v = t.trimmed().toDouble(&ok) * double(unit);
        if (!ok || v < 65536 || v > 1e15)
            r.Error(e->line, QStringLiteral("max-bytes '%1' is not a size from 64k to 1000T (e.g. "
                                            "512M, 2G)")
                                 .arg(e->value));
        else
            st->maxBytes = (long long)v;
    }
    if (Entry* e = r.One("max-age")) {
        // A duration, also in hours or days; 0: no limit.
        QString t = e->value.trimmed().toLower();
        // Stays -1 when the h or d form cannot be read, which the check below turns into the
        // error.
        long long ms = -1;
        // Hours and days are handled here and all other text goes to ParseDurationMs. 12h is 12 *
        // 3600000 = 43200000 ms; adding 0.5 before the cast rounds to the nearest millisecond.
        if (t.endsWith(QLatin1Char('h')) || t.endsWith(QLatin1Char('d'))) {
            const long long unit = t.endsWith(QLatin1Char('h')) ? 3600000LL : 86400000LL;
            t.chop(1);
            bool ok = false;
            const double v = t.trimmed().toDouble(&ok);
            if (ok && v >= 0 && v <= 3650) ms = (long long)(v * double(unit) + 0.5);
        } else {
            ms = ParseDurationMs(t);
        }
        if (ms < 0 || ms > 3650LL * 86400000LL)
            r.Error(e->line, QStringLiteral("max-age '%1' is not a duration (e.g. 30min, 12h, 7d) "
                                            "up to 3650d, or 0").arg(e->value));
        else
            st->maxAgeMs = ms;
    }
    r.ReportUnknown();
}

// Fills one link in a fixed order: the shared settings, the kind of connection, the tag file, then
// the options of each tag. The options are indexed like the tags, so the tag file has to be read
// before them.
void ReadLink(Reader& r, LinkConfig* l) {
    Section& s = r.section();
    l->name = s.name;
    l->line = s.line;
    if (!IsTopicLevel(l->name) || l->name.contains(QLatin1Char(' ')))
        r.Error(s.line, QStringLiteral("link name '%1' cannot be a topic level (no spaces, /, +, "
                                       "#, no leading $)")
                            .arg(l->name));
    // The link's settings, as talvek-host takes them: one table, one reader.
    QStringList given;
    // Kept in the link beyond this function: CheckClashes looks up the lines of trace-file and
    // capture here.
    QHash<QString, int>& lineOf = l->keyLines;
    for (const runtime::Setting& set : runtime::Settings()) {
        // A setting that is not meant for gateway links is not looked up here, so unless a later
        // step asks for its key, it is reported as unknown.
        if (!set.Takes(runtime::kGatewayLink)) continue;
        std::vector<Entry*> found = r.All(set.key);
        // Entries under the older name are added to the same list, so giving a setting once under
        // each name counts as given twice.
        if (set.alias)
            for (Entry* e : r.All(set.alias)) found.push_back(e);
        if (found.empty()) continue;
        // (A second tags is refused below: a gateway link has one tag file.)
        if (found.size() > 1 && !set.repeatable) {
            r.Error(found[1]->line, QStringLiteral("'%1' given twice (first on line %2)")
                                        .arg(found[1]->key)
                                        .arg(found[0]->line));
            // Neither applied nor added to the given settings, as it is unclear which of the
            // values is meant.
            continue;
        }
        given << QLatin1String(set.key);
        // Stored under the setting's main name even when the file uses the alias, so later lookups
        // need to know just one name.
        lineOf.insert(QLatin1String(set.key), found[0]->line);
        for (Entry* e : found) {
            // Apply writes into the part of the link that LinkSettings describes. Paths are
            // resolved first, since the shared settings code is not told the configuration file's
            // folder.
            const QString why = set.Apply(set.isPath && !e->value.isEmpty() ? r.Resolve(e->value)
                                                                             : e->value,
                                          e->key, static_cast<runtime::LinkSettings*>(l));
            // The refusal names the value as the file gives it.
            if (!why.isEmpty()) r.Invalid(e, set.Want());
        }
    }
    // tcp and serial count by being given, sim by the kind that the settings left in the link.
    // With both tcp and serial the sum is 2 and the link is refused; with none of them it is 0.
    const int kinds = int(given.contains(QStringLiteral("tcp"))) +
                      int(given.contains(QStringLiteral("serial"))) + int(l->kind == LinkConfig::Sim);
    if (kinds != 1)
        r.Error(s.line, QStringLiteral("link %1 needs exactly one of tcp = HOST:PORT, serial = "
                                       "DEVICE, sim = yes")
                            .arg(l->name));
    else {
        QString key;
        // The settings are completed only once the kind is settled. An error is placed on the line
        // of the key it names, or on the section's line when that key is not in the file.
        const QString why = runtime::FinishLinkSettings(l, given, QString(), &key);
        if (!why.isEmpty()) r.Error(lineOf.value(key, s.line), why);
    }
    // -1 marks "not given". Duration refuses negative values, so the mark cannot come from the
    // file, and the default is filled in further down.
    l->staleAfterMs = -1;
    r.Duration("stale-after", &l->staleAfterMs, 24LL * 3600 * 1000);
    bool writable = true;
    r.Bool("writable", &writable);
    double deadband = 0;
    if (Entry* e = r.One("deadband")) {
        bool ok = false;
        deadband = e->value.toDouble(&ok);
        if (!ok || deadband < 0)
            r.Error(e->line, QStringLiteral("deadband '%1' is not a number of 0 or more").arg(e->value));
    }

    // Asked for again, although the settings loop has seen it, to get the line for messages and to
    // refuse a second tags key, which that loop lets through.
    Entry* tags = r.One("tags");
    if (!tags) {
        r.Error(s.line, QStringLiteral("link %1 needs tags = FILE").arg(l->name));
    } else if (l->tagFiles.size() == 1) {
        // Reached only with exactly one file. After a second tags key the error is already
        // recorded and no tags are loaded.
        l->tagFile = l->tagFiles.front();
        const runtime::TagFileResult parsed =
            runtime::ReadTagFile(l->tagFile, l->settings.perStation, l->tagsEncoding);
        if (!parsed.error.isEmpty()) {
            r.Error(tags->line, parsed.error);
        } else {
            l->tags = parsed.tags;
            // The link's order goes to each tag as a default, after the whole file has been read.
            for (runtime::Tag& t : l->tags) runtime::ApplyDefaultOrder(&t.valueSpec, l->order);
            // A tag's name becomes the last level of its MQTT topic, so one unsuitable name
            // refuses the configuration. Every such tag is reported, all on the line of the tags
            // key.
            for (const runtime::Tag& t : l->tags)
                if (!IsTopicLevel(t.name))
                    r.Error(tags->line, QStringLiteral("%1: tag name '%2' cannot be a topic level "
                                                       "(no /, +, #, no leading $)")
                                            .arg(tags->value, t.name));
        }
    }
    // The tag file's unit and deadband columns; the link's deadband where the file gives none.
    l->tagOptions.assign(l->tags.size(), TagOptions{});
    for (size_t i = 0; i < l->tags.size(); ++i) {
        const runtime::ValueSpec& valueSpec = l->tags[i].valueSpec;
        TagOptions& o = l->tagOptions[i];
        o.unit = valueSpec.unit;
        // A column of 0 counts as not given: with a link deadband of 0.5, a tag with 0 in the file
        // gets 0.5 and one with 2 keeps 2. A deadband.TAG key below can still set 0.
        o.deadband = valueSpec.deadband > 0 ? valueSpec.deadband : deadband;
        o.writable = writable;
    }
    // Applies the keys that name a single tag. They run after the columns and the link's defaults
    // and therefore override both.
    auto perTag = [&](const char* prefix, const std::function<bool(TagOptions&, const QString&)>& set,
                      const char* what) {
        for (Entry* e : r.Prefixed(prefix)) {
            // Everything after the first dot is the tag's name, so names may contain dots
            // themselves: unit.oven.temp sets the unit of the tag oven.temp.
            const QString tagName = e->key.mid(int(qstrlen(prefix)) + 1);
            const int i = l->TagIndex(tagName);
            // Unknown names are reported only when tags were loaded. Otherwise one unreadable tag
            // file would add an error for every key of this kind.
            if (tags && i < 0 && !l->tags.empty())
                r.Error(e->line, QStringLiteral("no tag '%1' in %2").arg(tagName, tags->value));
            else if (i >= 0 && !set(l->tagOptions[size_t(i)], e->value))
                r.Error(e->line, QStringLiteral("%1 '%2' is not %3")
                                     .arg(e->key, e->value, QLatin1String(what)));
        }
    };
    perTag("unit", [](TagOptions& o, const QString& v) { o.unit = v; return true; }, "a text");
    perTag("deadband", [](TagOptions& o, const QString& v) {
        bool ok = false;
        o.deadband = v.toDouble(&ok);
        return ok && o.deadband >= 0;
    }, "a number of 0 or more");
    // An unknown word leaves the option at false and returns false, which perTag reports. "no"
    // also leaves it at false but returns true, so it is accepted.
    perTag("writable", [](TagOptions& o, const QString& v) {
        const QString t = v.toLower();
        o.writable = t == QLatin1String("yes") || t == QLatin1String("on") || t == QLatin1String("true");
        return o.writable || t == QLatin1String("no") || t == QLatin1String("off") ||
               t == QLatin1String("false");
    }, "yes or no");
    // Has to follow the perTag calls, which mark the unit, deadband and writable keys as used.
    r.ReportUnknown();

    // Filled in this late because the default depends on the link's cycle, which comes from the
    // settings read above.
    if (l->staleAfterMs < 0) l->staleAfterMs = int(runtime::DefaultStaleAfterMs(l->cycleMs));
    if (l->kind == LinkConfig::Sim) {
        QString why;
        if (!runtime::MakeSimLink(l->sim, l->timing, &why))
            r.Error(s.line, QStringLiteral("link %1: built-in simulator: %2").arg(l->name, why));
    }
}

// The Modbus map: "TABLE ADDRESS LINK/TAG" a line.
void ReadMap(const GatewayConfig& c, ModbusConfig* m, const QString& shown, QStringList* errors) {
    // Needs every link with its tags in place, so it runs after all sections have been read. A
    // line with an error is reported and skipped, and the following lines are still checked.
    QFile file(m->mapFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *errors << QStringLiteral("%1: cannot open: %2").arg(shown, file.errorString());
        return;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    auto error = [&](int line, const QString& why) {
        *errors << QStringLiteral("%1:%2: %3").arg(shown).arg(line).arg(why);
    };
    for (int i = 0; i < int(lines.size()); ++i) {
        const int n = i + 1;
        const QString t = lines.at(i).trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#'))) continue;
        // simplified turns tabs and runs of spaces into one space, so columns may be aligned
        // freely. A tag name that contains a space cannot be written here, as it would make a
        // fourth field.
        const QStringList f = t.simplified().split(QLatin1Char(' '));
        if (f.size() != 3) {
            error(n, QStringLiteral("expected TABLE ADDRESS LINK/TAG (%1 fields)").arg(f.size()));
            continue;
        }
        MapEntry e;
        e.line = n;
        const QString table = f.at(0).toLower();
        if (table == QLatin1String("coil") || table == QLatin1String("coils"))
            e.table = MapEntry::Coil;
        else if (table.startsWith(QLatin1String("discrete")))
            e.table = MapEntry::Discrete;
        else if (table.startsWith(QLatin1String("holding")))
            e.table = MapEntry::Holding;
        else if (table == QLatin1String("input") || table.startsWith(QLatin1String("input-reg")))
            e.table = MapEntry::Input;
        else {
            error(n, QStringLiteral("table '%1' is not coil, discrete, holding or input").arg(f.at(0)));
            continue;
        }
        bool ok = false;
        e.address = f.at(1).toInt(&ok);
        if (!ok || e.address < 0 || e.address > 65535) {
            error(n, QStringLiteral("address '%1' is not a number from 0 to 65535").arg(f.at(1)));
            continue;
        }
        // The first slash separates the two names, and a link's name cannot contain one.
        // "press/temp" gives link press and tag temp; "/temp" has its slash at 0 and is refused
        // for its missing link.
        const int slash = int(f.at(2).indexOf(QLatin1Char('/')));
        e.link = slash > 0 ? c.LinkIndex(f.at(2).left(slash)) : -1;
        if (e.link < 0) {
            error(n, QStringLiteral("'%1' does not name a configured link as LINK/TAG").arg(f.at(2)));
            continue;
        }
        const LinkConfig& l = c.links[size_t(e.link)];
        e.tag = l.TagIndex(f.at(2).mid(slash + 1));
        if (e.tag < 0) {
            error(n, QStringLiteral("link %1 has no tag '%2'").arg(l.name, f.at(2).mid(slash + 1)));
            continue;
        }
        const runtime::Tag& tag = l.tags[size_t(e.tag)];
        const bool bitTable = e.table == MapEntry::Coil || e.table == MapEntry::Discrete;
        // Coils and discrete inputs hold single bits, the other two tables hold 16-bit registers.
        // A tag must match its table, because each of its units takes one address there.
        if (bitTable != runtime::IsBitType(tag.regType)) {
            error(n, QStringLiteral("%1 is a %2 tag: it goes in the %3 tables")
                         .arg(f.at(2), bitTable ? QStringLiteral("word") : QStringLiteral("bit"),
                              bitTable ? QStringLiteral("holding or input")
                                       : QStringLiteral("coil or discrete")));
            continue;
        }
        e.units = tag.count;
        // The last address used is address + units - 1: a tag of 6 units at 65530 ends at 65535
        // and fits, one of 7 does not. The sum is made in 64 bits so that a large count cannot
        // overflow it.
        if (int64_t(e.address) + e.units - 1 > 65535) {
            error(n, QStringLiteral("%1 at %2 takes %3 addresses and ends past 65535")
                         .arg(f.at(2))
                         .arg(e.address)
                         .arg(e.units));
            continue;
        }
        bool overlap = false;
        // Two ranges overlap when each starts before the other ends. An entry at 10 with 4 units
        // holds 10 to 13, so a new one at 13 clashes and one at 14 does not. Each table has its
        // own addresses, hence the comparison of tables first.
        for (const MapEntry& o : m->entries)
            if (o.table == e.table && o.address < e.address + e.units &&
                e.address < o.address + o.units) {
                error(n, QStringLiteral("%1 addresses %2..%3 overlap line %4")
                             .arg(QLatin1String(TableName(e.table)))
                             .arg(e.address)
                             .arg(e.address + e.units - 1)
                             .arg(o.line));
                overlap = true;
                break;
            }
        // A refused entry is not kept, so later lines are compared only with accepted ones.
        if (!overlap) m->entries.push_back(e);
    }
}

// Addresses as the file gives them, compared without asking a resolver: what the file alone
// shows.
bool IsWildcard(const QString& h) {
    // These stand for "every address" when a listener is bound to them.
    return h == QLatin1String("0.0.0.0") || h == QLatin1String("::") || h == QLatin1String("*");
}
bool IsLoopbackName(const QString& h) {
    return h == QLatin1String("localhost") || h == QLatin1String("::1") ||
           h.startsWith(QLatin1String("127."));
}
// Whether a connection to `to` would reach a listener bound to `bound`. A listener on every
// address is reached through any loopback address, and through the wildcard itself.
bool Reaches(const QString& boundIn, const QString& toIn) {
    const QString bound = boundIn.toLower(), to = toIn.toLower();
    if (bound == to) return true;
    if (IsWildcard(bound)) return IsLoopbackName(to) || IsWildcard(to);
    // localhost may stand for either loopback address, so it matches both in this test, in both
    // directions.
    if (to == QLatin1String("localhost"))
        return bound == QLatin1String("127.0.0.1") || bound == QLatin1String("::1");
    if (bound == QLatin1String("localhost"))
        return to == QLatin1String("127.0.0.1") || to == QLatin1String("::1");
    return false;
}
// Whether two listeners would want one address: a wildcard takes the port on every address of
// its family ("::" on both).
bool Overlap(const QString& a, const QString& b) {
    // A colon marks an IPv6 address; everything else, host names included, counts as IPv4.
    const auto family = [](const QString& h) { return h.contains(QLatin1Char(':')) ? 6 : 4; };
    const auto covers = [&](const QString& w, const QString& o) {
        return w == QLatin1String("::") || w == QLatin1String("*") ||
               (w == QLatin1String("0.0.0.0") &&
                (family(o) == 4 || o == QLatin1String("localhost")));
    };
    const QString x = a.toLower(), y = b.toLower();
    return Reaches(x, y) || Reaches(y, x) || covers(x, y) || covers(y, x);
}

// Clashes between the parts of one file: two listeners on one port, a link or the broker
// address that is one of the gateway's own listeners, and two things published on one topic.
void CheckClashes(const GatewayConfig& c, const QString& path, QStringList* errors) {
    // Expects a configuration that has passed the other checks without errors, as names are taken
    // to be valid topic levels here. It changes nothing in the configuration and only adds errors.
    auto error = [&](int line, const QString& why) {
        *errors << QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(why);
    };
    struct Listener {
        QString what, host;
        int port, line;
    };
    std::vector<Listener> listeners;
    if (c.modbus.enabled)
        listeners.push_back(
            {QStringLiteral("[modbus] listen"), c.modbus.host, c.modbus.port, c.modbus.line});
    if (c.web.enabled)
        listeners.push_back({QStringLiteral("[web] listen"), c.web.host, c.web.port, c.web.line});
    if (c.metrics.enabled)
        listeners.push_back({QStringLiteral("[metrics] listen"), c.metrics.host, c.metrics.port,
                             c.metrics.line});
    // The later in the file is the one that takes the port of the earlier.
    std::sort(listeners.begin(), listeners.end(),
              [](const Listener& a, const Listener& b) { return a.line < b.line; });
    // Writes an address as the file would: an IPv6 host gets brackets, giving [::1]:502, because
    // its own colons would otherwise run into the port.
    auto where = [](const QString& host, int port) {
        return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                : host) +
               QLatin1Char(':') + QString::number(port);
    };
    for (size_t i = 0; i < listeners.size(); ++i)
        for (size_t j = i + 1; j < listeners.size(); ++j) {
            const Listener &a = listeners[i], &b = listeners[j];
            // Port 0 asks the system for a free port, so two listeners with 0 do not compete for
            // one.
            if (a.port != 0 && a.port == b.port && Overlap(a.host, b.host))
                error(b.line, QStringLiteral("%1 %2 takes the port of %3 %4 (line %5)")
                                  .arg(b.what, where(b.host, b.port), a.what, where(a.host, a.port))
                                  .arg(a.line));
        }
    for (const Listener& own : listeners) {
        if (own.port == 0) continue;
        // A link to one of the gateway's own listeners would have the gateway talk to itself
        // instead of to a device.
        for (const LinkConfig& l : c.links)
            if (l.kind == LinkConfig::Tcp && l.tcpPort == own.port && Reaches(own.host, l.tcpHost))
                error(l.line, QStringLiteral("link %1: tcp %2 is this gateway's own %3 (line %4)")
                                  .arg(l.name, where(l.tcpHost, l.tcpPort), own.what)
                                  .arg(own.line));
        if (c.mqtt.enabled && c.mqtt.port == own.port && Reaches(own.host, c.mqtt.host))
            error(own.line,
                  QStringLiteral("%1 %2 is the [mqtt] broker's address: the gateway would "
                                 "publish to itself")
                      .arg(own.what, where(own.host, own.port)));
    }
    // Two links writing one trace or capture file would mix their records into neither's
    // file; one link naming one file for both, the same.
    struct Output {
        const LinkConfig* link;
        const char* key;
        QString path;
    };
    // Holds pointers to the links, which stay valid because the configuration is constant
    // throughout this function.
    std::vector<Output> outputs;
    for (const LinkConfig& l : c.links)
        for (const auto& o : {std::make_pair("trace-file", &l.traceFile),
                              std::make_pair("capture", &l.captureFile)})
            if (!o.second->isEmpty()) outputs.push_back({&l, o.first, *o.second});
    auto same = [](const QString& a, const QString& b) {
        const QFileInfo x(a), y(b);
        // Compares the written paths once they are absolute and freed of "." and "..". This also
        // works for files that do not exist yet, which is usual for output files.
        if (QDir::cleanPath(x.absoluteFilePath()) == QDir::cleanPath(y.absoluteFilePath()))
            return true;
        // Another name of an existing file: a link, or a folder named two ways.
        return x.exists() && y.exists() && x.canonicalFilePath() == y.canonicalFilePath();
    };
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = i + 1; j < outputs.size(); ++j) {
            const Output &a = outputs[i], &b = outputs[j];
            if (!same(a.path, b.path)) continue;
            // Placed on the later output's key, or on its link's section when that key has no
            // recorded line.
            const int line = b.link->keyLines.value(QLatin1String(b.key), b.link->line);
            error(line, QStringLiteral("link %1: %2 %3 is link %4's %5 as well (line %6)")
                            .arg(b.link->name, QLatin1String(b.key), b.path, a.link->name,
                                 QLatin1String(a.key))
                            .arg(a.link->keyLines.value(QLatin1String(a.key), a.link->line)));
        }
    // What follows concerns only names on the broker. The checks above apply without MQTT too, so
    // they have to stay in front of this return.
    if (!c.mqtt.enabled) return;
    if (c.mqtt.format == MqttConfig::Sparkplug) {
        // Device ids are the link's name, with "-STATION" in station mode: link a-1 and
        // station 1 of link a would be one device to every Sparkplug host, each one's values
        // taken for the other's.
        QHash<QString, std::pair<const LinkConfig*, int>> devices;
        // Describes one device for the message; a negative station means that the link as a whole
        // is the device.
        auto device = [](const LinkConfig& l, int station) {
            return station < 0 ? QStringLiteral("link %1").arg(l.name)
                               : QStringLiteral("station %1 of link %2").arg(station).arg(l.name);
        };
        for (const LinkConfig& l : c.links) {
            // A set, because many tags share a station and each device should be looked at once.
            // Without station mode it holds just -1.
            std::set<int> stations;
            for (const runtime::Tag& t : l.tags) stations.insert(l.SparkplugStationOf(t));
            for (int station : stations) {
                // Link a with station 1 gives "a-1", and a link named a-1 without station mode
                // gives "a-1" as well, which is the clash reported below.
                const QString id = l.SparkplugDeviceId(station);
                const auto found = devices.constFind(id);
                if (found == devices.constEnd()) {
                    devices.insert(id, {&l, station});
                    continue;
                }
                // The earlier holder stays in the table, so a third device with the same id is
                // also compared with the first.
                error(l.line, QStringLiteral("%1 would be Sparkplug device %2, as %3 is")
                                  .arg(device(l, station), id,
                                       device(*found->first, found->second)));
            }
        }
    }
    // Every topic the gateway publishes on, with what publishes there: link << 32 | what, what
    // being 0 for the link's status, 1 for its counters, 2 + tag for a tag; ~0 for the gateway's
    // status. Hashed, and described only on a clash: a link may have a million tags.
    constexpr quint64 kGateway = ~quint64(0);
    // Takes an id apart again. The tag at index 5 of the link at index 2 has the id 2 << 32 | 7:
    // the upper half gives link 2, the lower half 7, and 7 - 2 is tag 5.
    auto who = [&](quint64 id) {
        // Must be tested first: with all bits set, the upper half would be an index far beyond the
        // links.
        if (id == kGateway) return QStringLiteral("the gateway's status");
        const LinkConfig& l = c.links[size_t(id >> 32)];
        const quint32 what = quint32(id);
        if (what == 0) return QStringLiteral("link %1's status").arg(l.name);
        if (what == 1) return QStringLiteral("link %1's counters").arg(l.name);
        return QStringLiteral("tag %1/%2").arg(l.name, l.tags[what - 2].name);
    };
    QHash<QString, quint64> topics;
    // One topic for the gateway, two for each link and one for each tag. Reserving them at once
    // avoids repeated rehashing, and the cap keeps the number within an int.
    size_t expected = 1;
    for (const LinkConfig& l : c.links) expected += 2 + l.tags.size();
    topics.reserve(int(std::min<size_t>(expected, 1u << 30)));
    // The first to claim a topic keeps it, and each later one is reported against that first one.
    auto claim = [&](const QString& topic, quint64 id, int line) {
        const auto found = topics.constFind(topic);
        if (found == topics.constEnd())
            topics.insert(topic, id);
        else
            error(line, QStringLiteral("%1 would publish on %2, as %3 does")
                            .arg(who(id), topic, who(*found)));
    };
    const QString prefix = c.mqtt.prefix + QLatin1Char('/');
    claim(prefix + QStringLiteral("$gateway/") + c.name, kGateway, 1);
    for (size_t k = 0; k < c.links.size(); ++k) {
        const LinkConfig& l = c.links[k];
        const QString base = prefix + l.name + QLatin1Char('/');
        // Tag names that begin with $ have been refused by now, so a link's own two topics cannot
        // meet one of its tags.
        claim(base + QStringLiteral("$status"), quint64(k) << 32, l.line);
        claim(base + QStringLiteral("$stats"), quint64(k) << 32 | 1, l.line);
        for (size_t i = 0; i < l.tags.size(); ++i)
            claim(base + l.tags[i].name, quint64(k) << 32 | (i + 2), l.line);
    }
}

} // namespace

// These words appear in error messages, and ReadMap accepts each of them as a table name in the
// map file.
const char* TableName(MapEntry::Table table) {
    switch (table) {
    case MapEntry::Coil:
        return "coil";
    case MapEntry::Discrete:
        return "discrete";
    case MapEntry::Holding:
        return "holding";
    case MapEntry::Input:
        return "input";
    }
    return "?";
}

// Exact comparison, case included. The first match wins, and -1 means there is no such tag. The
// search runs through all tags, so it suits a lookup per configuration line better than one per
// value.
int LinkConfig::TagIndex(const QString& tagName) const {
    for (size_t i = 0; i < tags.size(); ++i)
        if (tags[i].name == tagName) return int(i);
    return -1;
}

// -1 stands for "no station mode" and is what SparkplugDeviceId and CheckClashes test for.
int LinkConfig::SparkplugStationOf(const runtime::Tag& tag) const {
    return settings.perStation ? settings.StationOf(tag) : -1;
}

// Link press gives "press" without station mode and "press-3" for station 3.
QString LinkConfig::SparkplugDeviceId(int station) const {
    return station < 0 ? name : name + QLatin1Char('-') + QString::number(station);
}

// -1 when no link has exactly this name; ReadMap relies on that to refuse the line.
int GatewayConfig::LinkIndex(const QString& linkName) const {
    for (size_t i = 0; i < links.size(); ++i)
        if (links[i].name == linkName) return int(i);
    return -1;
}

long long ParseDurationMs(const QString& text) { return runtime::ParseMillis(text); }

// In MQTT a slash separates levels, + and # are wildcards and a null character is not allowed in a
// topic. A leading $ is refused because brokers treat such topics specially and the gateway uses
// it for its own status topics.
bool IsTopicLevel(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('$'))) return false;
    for (QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() == 0)
            return false;
    return true;
}

// The path is passed on as well: it starts each error message, and its folder is the base for
// relative paths.
bool LoadConfig(const QString& path, GatewayConfig* config, QStringList* errors) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *errors << QStringLiteral("%1: cannot open: %2").arg(path, file.errorString());
        return false;
    }
    return ParseConfig(QString::fromUtf8(file.readAll()), path, config, errors);
}

namespace {
// Declared ahead because ParseConfig and ConfigKeys use it before its definition.
bool Parse(const QString& textIn, const QString& path, GatewayConfig* config, QStringList* errors,
           std::set<QString>* asked);
} // namespace

// The text need not come from a file, but the path still decides where relative tag and map files
// are looked for.
bool ParseConfig(const QString& text, const QString& path, GatewayConfig* config,
                 QStringList* errors) {
    return Parse(text, path, config, errors, nullptr);
}

QStringList ConfigKeys() {
    // Collects key names by running the real readers over empty sections, so the names cannot
    // drift away from what is read. The errors this produces, such as missing tags, are thrown
    // away.
    std::set<QString> asked;
    GatewayConfig config;
    QStringList errors;
    Parse(QStringLiteral("[gateway]\n[mqtt]\n[modbus]\n[web]\n[link a]\n"), QStringLiteral("keys"),
          &config, &errors, &asked);
    // The older names of settings are taken, but not described one by one.
    for (const runtime::Setting& s : runtime::Settings())
        if (s.alias) asked.erase(QStringLiteral("[link] ") + QLatin1String(s.alias));
    // Comes out sorted and without repeats, as the set keeps it, each entry in the form "[mqtt]
    // host".
    return QStringList(asked.begin(), asked.end());
}

namespace {
bool Parse(const QString& textIn, const QString& path, GatewayConfig* config, QStringList* errors,
           std::set<QString>* asked) {
    // The caller's list may already hold errors, so failure is judged by growth from this count
    // and not by the list being empty.
    const int before = int(errors->size());
    // Filled separately, so the caller's configuration stays as it was when anything fails.
    GatewayConfig c;
    c.path = path;
    QString text = textIn;
    // Some editors write a byte order mark at the start; left in place, it would become part of
    // the first line and hide its [ or #.
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    const QStringList lines = text.split(QLatin1Char('\n'));
    std::vector<Section> sections;
    auto error = [&](int line, const QString& why) {
        *errors << QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(why);
    };
    for (int i = 0; i < int(lines.size()); ++i) {
        const int n = i + 1;
        // Trimming also removes the carriage return of Windows line ends, as the text is split at
        // the newline alone.
        const QString t = lines.at(i).trimmed();
        // Comments take a whole line. A # or ; behind a value is part of that value.
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || t.startsWith(QLatin1Char(';'))) continue;
        if (t.startsWith(QLatin1Char('['))) {
            if (!t.endsWith(QLatin1Char(']'))) {
                error(n, QStringLiteral("section header without ']'"));
                continue;
            }
            const QString inner = t.mid(1, t.size() - 2).trimmed();
            Section s;
            s.line = n;
            // Split at the first space: "[link press]" has the kind link and the name press, and
            // "[mqtt]" has no name.
            const int space = int(inner.indexOf(QLatin1Char(' ')));
            s.kind = space < 0 ? inner : inner.left(space);
            s.name = space < 0 ? QString() : inner.mid(space + 1).trimmed();
            const bool isLink = s.kind == QLatin1String("link");
            if (s.kind != QLatin1String("gateway") && s.kind != QLatin1String("mqtt") &&
                s.kind != QLatin1String("modbus") && s.kind != QLatin1String("web") &&
                s.kind != QLatin1String("metrics") && s.kind != QLatin1String("store") && !isLink) {
                error(n, QStringLiteral("unknown section [%1] (gateway, mqtt, modbus, web, metrics, "
                                        "store, link NAME)")
                             .arg(inner));
                // The section is kept under a kind that no reader handles, so that its keys do not
                // fall into the section before it.
                s.kind = QStringLiteral("?");
            } else if (isLink && s.name.isEmpty()) {
                error(n, QStringLiteral("[link] needs a name: [link NAME]"));
            } else if (!isLink && !s.name.isEmpty()) {
                error(n, QStringLiteral("[%1] takes no name").arg(s.kind));
            }
            for (const Section& other : sections)
                if (other.kind == s.kind && other.name == s.name && s.kind != QLatin1String("?"))
                    error(n, QStringLiteral("section [%1] given twice (first on line %2)")
                                 .arg(inner)
                                 .arg(other.line));
            sections.push_back(s);
            continue;
        }
        const int eq = int(t.indexOf(QLatin1Char('=')));
        // Covers both a line without = (-1) and one with nothing in front of it (0).
        if (eq <= 0) {
            error(n, QStringLiteral("expected KEY = VALUE or [SECTION]"));
            continue;
        }
        if (sections.empty()) {
            error(n, QStringLiteral("key outside a section"));
            continue;
        }
        Entry e;
        // Split at the first =, so a value may contain more of them: "client-id = a=b" gives a=b.
        e.key = t.left(eq).trimmed();
        e.value = t.mid(eq + 1).trimmed();
        e.line = n;
        sections.back().entries.push_back(e);
    }

    // Problems of the whole file are reported on its last line.
    const int lastLine = std::max(1, int(lines.size()) - (text.endsWith(QLatin1Char('\n')) ? 1 : 0));
    const QString baseDir = QFileInfo(path).absolutePath();
    // By reference, since the reader marks entries as used. Sections are read in file order, so a
    // reader must not count on another section having been read already.
    for (Section& s : sections) {
        Reader r(s, path, baseDir, errors, asked);
        if (s.kind == QLatin1String("gateway")) {
            ReadGateway(r, &c);
        } else if (s.kind == QLatin1String("mqtt")) {
            ReadMqtt(r, &c.mqtt);
        } else if (s.kind == QLatin1String("modbus")) {
            ReadModbus(r, &c.modbus);
        } else if (s.kind == QLatin1String("web")) {
            ReadWeb(r, &c.web);
        } else if (s.kind == QLatin1String("metrics")) {
            ReadMetrics(r, &c.metrics);
        } else if (s.kind == QLatin1String("store")) {
            ReadStore(r, &c.store);
        } else if (s.kind == QLatin1String("link")) {
            LinkConfig l;
            ReadLink(r, &l);
            c.links.push_back(std::move(l));
        } else {
            // The unknown section has been reported once; marking its keys keeps that a single
            // error.
            for (Entry& e : s.entries) e.used = true;
        }
    }
    if (c.links.empty()) error(lastLine, QStringLiteral("no [link NAME] section"));
    // [metrics] and [store] do not count as outputs, and neither does a section with enabled = no.
    if (!c.mqtt.enabled && !c.modbus.enabled && !c.web.enabled)
        error(lastLine, QStringLiteral("no output: add an [mqtt], a [modbus] or a [web] section"));
    if (c.store.enabled && !c.mqtt.enabled)
        error(c.store.line, QStringLiteral("[store] keeps MQTT messages: it needs [mqtt]"));
    // Done after all sections, because [gateway] with the name may stand below [mqtt].
    if (c.mqtt.clientId.isEmpty()) c.mqtt.clientId = QStringLiteral("talvek-gateway-") + c.name;
    if (c.mqtt.edgeNodeId.isEmpty()) c.mqtt.edgeNodeId = c.name;
    // Skipped after any error: with links or tags missing, correct map lines would be reported as
    // wrong.
    if (c.modbus.enabled && !c.modbus.mapFile.isEmpty() && int(errors->size()) == before)
        ReadMap(c, &c.modbus, c.modbus.mapFile, errors);
    // The count is taken again, since the map may just have added errors.
    if (int(errors->size()) == before) CheckClashes(c, path, errors);
    if (int(errors->size()) != before) return false;
    *config = std::move(c);
    // Reached only without new errors, after the finished configuration has replaced the caller's.
    return true;
}
} // namespace

} // namespace talvek::gateway

/*
 * Turns a session's tags, station states and counters into table rows, JSON objects and lines of
 * text, and writes text to the standard streams. The reporting functions take the session by const
 * reference and return what they build; printing is left to Out, Err and the helpers on top of
 * them. ShownReading gives the state, bytes and request count that TableRow and TagJson take, and
 * both of those put good bytes through ShownValues, so a tag that was read well but holds
 * impossible words is "invalid" in either form. The one piece of state kept here is the interrupt
 * flag, set by the signal handler and read through Interrupted.
 */
#include "report.h"

#include "cli.h"
#include "format.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <csignal>
#include <cstdio>

namespace talvek::host {

namespace {
// A signal handler may portably write little more than a volatile sig_atomic_t, so the handler
// just sets this flag and leaves the stopping to code that asks Interrupted. Nothing here clears
// it again: once interrupted, the process stays interrupted.
volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) {
    interrupted = 1;
}
} // namespace

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Standard output may be buffered, so a successful fputs does not prove that the text got out. The
// stream's error indicator stays set after a failed write, so a failure that shows up late still
// makes later calls return false; FlushOut forces the buffered rest out and reports on that. Text
// is cut at an embedded null character, because fputs takes a C string.
bool Out(const QString& s) {
    return std::fputs(s.toUtf8().constData(), stdout) >= 0 && !std::ferror(stdout);
}
bool FlushOut() {
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}
void Err(const QString& s) {
    std::fputs(s.toUtf8().constData(), stderr);
}

int Fail(int code, const QString& message) {
    Err(QStringLiteral("talvek-host: %1\n").arg(message));
    return code;
}

bool Interrupted() {
    return interrupted != 0;
}

// Until this has run, SIGINT and SIGTERM have their default action and end the process at once;
// afterwards they merely set the flag, so a long-running loop has to poll Interrupted to stop.
void InstallSignalHandlers() {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
#if defined(SIGPIPE)
    // A closed standard output is seen as a failed write, and ends the command with a status.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

QString StateName(TagState s) {
    switch (s) {
    case TagState::Good:
        return QStringLiteral("good");
    case TagState::Failed:
        return QStringLiteral("failed");
    default:
        return QStringLiteral("pending");
    }
}

QString FramingName(const HostSettings& s) {
    return s.binary ? QStringLiteral("binary") : QStringLiteral("ASCII");
}

// The precision falls as the time grows: 850 gives "850 us", 2340 gives "2.34 ms" and 12600 gives
// "13 ms". With no complete pass yet the time has no meaning, so `passes` is tested first.
QString PassText(int64_t passes, int64_t us) {
    if (passes == 0) return QStringLiteral("-");
    if (us < 1000) return QStringLiteral("%1 us").arg(us);
    if (us < 10000) return QStringLiteral("%1 ms").arg(us / 1000.0, 0, 'f', 2);
    return QStringLiteral("%1 ms").arg(us / 1000.0, 0, 'f', 0);
}

// Makes the same ShownValues test as TableRow and TagJson and drops the values and the reason, so
// a caller's count of good tags agrees with what is printed.
bool HoldsValues(const Tag& tag, const QByteArray& values) {
    std::vector<Value> shown;
    QString reason;
    return ShownValues(tag, values, &shown, &reason);
}

// The columns must stay in step with the cells TableRow appends: seven, or eight with STATION
// after ADDRESS. TableRow takes the choice from the session's settings, so `perStation` here has
// to be the same setting.
QStringList TableHeader(bool perStation) {
    QStringList h{QStringLiteral("NAME"), QStringLiteral("TYPE"), QStringLiteral("ADDRESS")};
    if (perStation) h << QStringLiteral("STATION");
    h << QStringLiteral("COUNT") << QStringLiteral("STATE") << QStringLiteral("VALUE")
      << QStringLiteral("HEX");
    return h;
}

namespace {
// A tag's own station counts only in station mode and when it is not negative; otherwise the
// session's common station is shown. With a common station of 1, a tag naming station 3 shows 3 in
// station mode and 1 outside it.
int StationShown(const Session& s, const Tag& t) {
    return t.station >= 0 && s.settings().perStation ? t.station : s.settings().station;
}

QString ClockTime(int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

// Why a tag that is not good shows no value, when its station is down.
QString StationDownNote(const Session& s, int tag) {
    // An empty result means there is nothing to add, and TableRow then falls back to a plain "-".
    if (!s.settings().perStation) return QString();
    const StationStatus st = s.StationOfTag(tag);
    if (st.state != StationState::Down) return QString();
    return QStringLiteral("- (station %1 down since %2)")
        .arg(StationShown(s, s.tags()[size_t(tag)]))
        .arg(ClockTime(st.sinceMs));
}
} // namespace

QString IsoTime(int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODateWithMs);
}

QString StationsText(const Session& s) {
    if (!s.settings().perStation) return QString();
    QStringList parts;
    for (int station : s.Stations()) {
        const StationStatus st = s.Station(station);
        QString part = QStringLiteral("%1 %2 since %3")
                           .arg(station)
                           .arg(StationStateName(st.state), ClockTime(st.sinceMs));
        // A station that is down with no next probe time is reported as having its probe out,
        // instead of printing time zero as a clock time.
        if (st.state == StationState::Down)
            part += st.nextProbeMs > 0
                        ? QStringLiteral(", next probe %1").arg(ClockTime(st.nextProbeMs))
                        : QStringLiteral(", probe out");
        parts << part;
    }
    return parts.join(QStringLiteral("; "));
}

// The counters are stored as doubles, JSON's usual number form, which is exact for whole numbers
// up to 2^53.
QJsonArray StationsJson(const Session& s) {
    QJsonArray a;
    if (!s.settings().perStation) return a;
    for (int station : s.Stations()) {
        const StationStatus st = s.Station(station);
        QJsonObject o;
        o[QStringLiteral("station")] = station;
        o[QStringLiteral("state")] = StationStateName(st.state);
        o[QStringLiteral("since")] = IsoTime(st.sinceMs);
        o[QStringLiteral("good")] = double(st.good);
        o[QStringLiteral("abandoned")] = double(st.abandoned);
        o[QStringLiteral("probes")] = double(st.probes);
        // Null stands both for a station that is not down and for one whose probe is out; "state"
        // tells the two apart. The key is present either way.
        o[QStringLiteral("nextProbe")] = st.state == StationState::Down && st.nextProbeMs > 0
                                             ? QJsonValue(IsoTime(st.nextProbeMs))
                                             : QJsonValue(QJsonValue::Null);
        a.append(o);
    }
    return a;
}

// `i` indexes the session's tags and must be in range. Each branch appends exactly three cells,
// state, value and hex, so that rows keep the width of TableHeader.
QStringList TableRow(const Session& s, int i, const QByteArray& values, TagState st,
                     const QString& detail, int requests) {
    const Tag& t = s.tags()[size_t(i)];
    QStringList r{t.name, TagTypeName(t), t.addressText};
    if (s.settings().perStation) r << QString::number(StationShown(s, t));
    r << QString::number(t.count);
    std::vector<Value> shown;
    QString invalid;
    // The read succeeded but the words are no values of the tag's type. The reason takes the
    // value's place, and the hex is still shown so that the user can see what the device sent.
    if (st == TagState::Good && !ShownValues(t, values, &shown, &invalid)) {
        r << QStringLiteral("invalid") << invalid << HexText(t, values);
    } else if (st == TagState::Good) {
        r << StateName(st) + (requests > 1 ? QStringLiteral("*") : QString())
          << DecimalText(t, values) << HexText(t, values);
    } else {
        // A detail from the caller wins over the note about the station. The bytes are not shown
        // in any form here, and the hex cell stays empty.
        const QString note = detail.isEmpty() ? StationDownNote(s, i) : detail;
        r << StateName(st) << (note.isEmpty() ? QStringLiteral("-") : note) << QString();
    }
    return r;
}

QJsonObject TagJson(const Session& s, int i, const QByteArray& values, TagState st,
                    const QString& detail, int requests) {
    const Tag& t = s.tags()[size_t(i)];
    QJsonObject o;
    o[QStringLiteral("name")] = t.name;
    o[QStringLiteral("type")] = TypeName(t.regType);
    o[QStringLiteral("regType")] = t.regType;
    o[QStringLiteral("address")] = t.addressText;
    o[QStringLiteral("station")] = StationShown(s, t);
    o[QStringLiteral("count")] = t.count;
    o[QStringLiteral("state")] = StateName(st);
    // Answers the values came from: 1, or more for a variable longer than one request.
    o[QStringLiteral("requests")] = st == TagState::Good ? requests : 0;
    if (t.Typed()) {
        o[QStringLiteral("dataType")] = DataTypeName(t.valueSpec.type, t.valueSpec.stringLength);
        o[QStringLiteral("order")] = OrderName(t.valueSpec.order);
        o[QStringLiteral("unit")] = t.valueSpec.unit;
    }
    std::vector<Value> shown;
    // Starts as the caller's detail and is handed to ShownValues for its own reason. The && below
    // keeps ShownValues from being called for a tag that is not good, so the caller's detail
    // survives in that case.
    QString reason = detail;
    const bool invalid = st == TagState::Good && !ShownValues(t, values, &shown, &reason);
    // Replaces the "good" written above; "requests" keeps its count, since the answers did arrive.
    if (invalid) o[QStringLiteral("state")] = QStringLiteral("invalid");
    o[QStringLiteral("values")] = st == TagState::Good && !invalid
                                      ? QJsonValue(ValuesJson(t, values))
                                      : QJsonValue(QJsonValue::Null);
    // The words beside the engineering values they came from, and in place of values that
    // they are not (a bad BCD digit): what the device holds.
    if (st == TagState::Good && ShowsEngineering(t)) {
        QJsonArray words;
        for (int w : Numbers(t, values)) words.append(w);
        o[QStringLiteral("words")] = words;
    }
    if (!reason.isEmpty()) o[QStringLiteral("detail")] = reason;
    if (s.settings().perStation) {
        // This `st` is the station's status and hides the parameter of the same name, the tag's
        // state, inside the block.
        const StationStatus st = s.StationOfTag(i);
        o[QStringLiteral("stationState")] = StationStateName(st.state);
        o[QStringLiteral("stationSince")] = IsoTime(st.sinceMs);
    }
    return o;
}

// The three vectors run in parallel, one entry per table row, and `states` and `requests` must be
// at least as long as `tags`, whose entries index the session's tags. A good tag T read in 3
// requests is listed as "T (3)", matching the rows TableRow marks with an asterisk.
QString RequestsNote(const Session& s, const std::vector<int>& tags,
                     const std::vector<TagState>& states, const std::vector<int>& requests) {
    QStringList names;
    for (size_t k = 0; k < tags.size(); ++k)
        if (states[k] == TagState::Good && requests[k] > 1)
            names << QStringLiteral("%1 (%2)").arg(s.tags()[size_t(tags[k])].name).arg(requests[k]);
    if (names.isEmpty()) return QString();
    return QStringLiteral("* read in several requests, back to back in one pass (longer than one "
                          "request): %1\n")
        .arg(names.join(QStringLiteral(", ")));
}

// Without a reading the defaults are returned: pending, no bytes, 0 requests. Otherwise state and
// bytes are both derived from the same `r`, so they belong together.
Shown ShownReading(const Session& s, int tag) {
    Shown shown;
    TagReading r;
    if (!s.Reading(tag, &r)) return shown;
    shown.state = r.state;
    shown.values = s.ValueBytes(tag, r);
    shown.requests = r.requests;
    shown.readMs = r.readMs;
    return shown;
}

// Each counter is loaded on its own, not as one snapshot, so figures taken while the session is
// polling may not add up exactly. A failed request was either retried or abandoned: 3 retries and
// 1 abandoned give "failed" 4.
QJsonObject StatsJson(const Session& s, double seconds) {
    const Stats& st = s.stats();
    QJsonObject o;
    o[QStringLiteral("requests")] = double(st.requests.load());
    o[QStringLiteral("good")] = double(st.good.load());
    o[QStringLiteral("failed")] = double(st.retries.load() + st.abandoned.load());
    o[QStringLiteral("retries")] = double(st.retries.load());
    o[QStringLiteral("abandoned")] = double(st.abandoned.load());
    o[QStringLiteral("silent")] = double(st.silent.load());
    o[QStringLiteral("lateBytes")] = double(s.link()->LateBytes());
    o[QStringLiteral("lateAnswers")] = double(s.link()->LateExchanges());
    o[QStringLiteral("passes")] = double(st.passes.load());
    // Null until a pass is complete, since 0 would read as a measured time; afterwards
    // microseconds become milliseconds, 2500 giving 2.5.
    o[QStringLiteral("passMs")] = st.passes.load() > 0
                                      ? QJsonValue(st.lastPassUs.load() / 1000.0)
                                      : QJsonValue(QJsonValue::Null);
    o[QStringLiteral("stationsDown")] = st.stationsDown.load();
    if (s.settings().perStation) o[QStringLiteral("stations")] = StationsJson(s);
    o[QStringLiteral("seconds")] = seconds;
    // With no time elapsed the rate is 0, which avoids a division by zero that JSON could not
    // represent.
    o[QStringLiteral("requestsPerSecond")] = seconds > 0 ? st.requests.load() / seconds : 0.0;
    return o;
}

// Each arg call fills the lowest-numbered marker left, so the calls must stay in the order of %1
// to %9. The substituted texts contain no percent sign and cannot be mistaken for a marker.
QString SummaryLine(const Session& s, double seconds) {
    const Stats& st = s.stats();
    QString line = QStringLiteral("%1 requests in %2 s (%3/s): %4 good, %5 failed (%6 retries, "
                                  "%7 abandoned), pass %8, stations down %9")
                       .arg(st.requests.load())
                       .arg(seconds, 0, 'f', 2)
                       .arg(seconds > 0 ? st.requests.load() / seconds : 0.0, 0, 'f', 0)
                       .arg(st.good.load())
                       .arg(st.retries.load() + st.abandoned.load())
                       .arg(st.retries.load())
                       .arg(st.abandoned.load())
                       .arg(PassText(st.passes.load(), st.lastPassUs.load()))
                       .arg(st.stationsDown.load());
    if (s.settings().perStation) line += QStringLiteral(" (stations: %1)").arg(StationsText(s));
    // The test is on bytes, not exchanges: bytes thrown away before a request count as late
    // without failing an exchange, so "late answers 0 (12 bytes discarded)" is possible.
    if (s.link()->LateBytes() > 0)
        line += QStringLiteral(", late answers %1 (%2 bytes discarded)")
                    .arg(s.link()->LateExchanges())
                    .arg(s.link()->LateBytes());
    return line;
}

QString LateAdvice(const Session& s) {
    if (s.link()->LateBytes() == 0) return QString();
    return QStringLiteral("answers came late or twice (%1 bytes discarded, never taken for an "
                          "answer): if the device is slow, raise --timeout-ms; if it repeats "
                          "answers, see --answer-window and --guard-ms")
        .arg(s.link()->LateBytes());
}

// The common start of a document; the caller adds its own fields to the returned object.
QJsonObject JsonDocument(const QString& kind) {
    QJsonObject o;
    o[QStringLiteral("version")] = kJsonVersion;
    o[QStringLiteral("kind")] = kind;
    return o;
}

bool PrintJson(const QJsonObject& o) {
    return Out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)));
}

// Compact output has no line end of its own, unlike the indented form PrintJson uses, so one is
// added. Line breaks inside strings are escaped, which keeps each object on a single line.
QString JsonLine(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
}

} // namespace talvek::host

// What the tool prints: states, tables, JSON objects and the summary line, shared by the
// commands. Standard output carries values with their state; standard error carries events.
#ifndef TALVEK_HOST_REPORT_H
#define TALVEK_HOST_REPORT_H

#include "session.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <vector>

namespace talvek::host {

// The tool is built on the runtime; its names are used as the tool's own.
using namespace talvek::runtime;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d);

// Writes to standard output; false once it can no longer be written (a closed pipe).
bool Out(const QString& s);
bool FlushOut();
void Err(const QString& s);
// Prints "talvek-host: MESSAGE" on standard error and returns `code`.
int Fail(int code, const QString& message);

// Set by SIGINT and SIGTERM.
bool Interrupted();
void InstallSignalHandlers();

QString StateName(TagState s);
QString FramingName(const HostSettings& s);
// Time of the last complete pass, "-" before one.
QString PassText(int64_t passes, int64_t passUs);

// A variable as a table row and as a JSON object. A value that is not good is shown as "-"
// (table) or null (JSON) with `detail` saying why: the image may hold a stale value, or
// zeros the device never sent.
// Whether the words read for a tag are values of its type (false for a bad BCD digit): a
// variable read well whose words are not is shown `invalid`, and is not good.
bool HoldsValues(const Tag& tag, const QByteArray& values);
// `requests`: the answers a good value came from; above 1 (a variable longer than one
// request, its pieces read back to back in one pass) the table's state is marked "good*",
// explained by RequestsNote under the table, and the JSON object says "requests".
QStringList TableHeader(bool perStation);
QStringList TableRow(const Session& s, int tag, const QByteArray& values, TagState state,
                     const QString& detail = QString(), int requests = 1);
QJsonObject TagJson(const Session& s, int tag, const QByteArray& values, TagState state,
                    const QString& detail = QString(), int requests = 1);
// The line under a table with good values read in several requests ("* read in several
// requests, ..."), empty when there is none. `requests` per row.
QString RequestsNote(const Session& s, const std::vector<int>& tags,
                     const std::vector<TagState>& states, const std::vector<int>& requests);
// A tag's state, units as bytes and requests from one reading.
struct Shown {
    TagState state = TagState::Pending;
    QByteArray values;
    int requests = 0;
    int64_t readMs = 0; // session clock of the answer the values came from
};
Shown ShownReading(const Session& s, int tag);

// Station mode: every station's state and since when, as text ("1 up since 10:15:00, 3 down
// since 10:15:02, next probe 10:15:10") and as a JSON array of objects (station, state, since,
// good, abandoned, probes, nextProbe). Empty outside station mode.
QString StationsText(const Session& s);
QJsonArray StationsJson(const Session& s);
// A time of the session clock (ms since the epoch) as local ISO 8601 with milliseconds.
QString IsoTime(int64_t ms);

// The counters, as a JSON object and as one line of text.
QJsonObject StatsJson(const Session& s, double seconds);
QString SummaryLine(const Session& s, double seconds);
// A line of advice when late answers were seen, empty otherwise.
QString LateAdvice(const Session& s);

// A JSON document of the given kind ("read", "once", "write", "bench", "summary"), with the
// format's version first.
QJsonObject JsonDocument(const QString& kind);
bool PrintJson(const QJsonObject& o);
QString JsonLine(const QJsonObject& o);

} // namespace talvek::host

#endif

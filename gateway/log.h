// Diagnostics of the gateway, on stderr. Under systemd (JOURNAL_STREAM set) every line starts
// with its syslog level as "<N>", which the journal takes as the priority; elsewhere the level
// is written out.
//
// Logging never holds up the thread that logs: lines go into a bounded queue that a writer
// thread of its own empties into stderr. When stderr does not take them (a full pipe nobody
// reads) the queue fills, further lines are dropped and counted, and a line saying how many were
// lost is written once stderr moves again. A warning or error repeated word for word is written
// at most once every 10 s; the next one written says how often it was held back.
#ifndef TALVEK_GATEWAY_LOG_H
#define TALVEK_GATEWAY_LOG_H

#include <QtCore/QString>

#include <cstdint>

namespace talvek::gateway {

enum LogLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// Lines above this level are not written (default kInfo).
void SetLogLevel(int level);
bool LogEnabled(int level);
// One line; any thread; never waits for stderr.
void Log(int level, const QString& text);
// Waits (at most `timeoutMs`) until the queued lines are written: before the program ends.
void FlushLog(int timeoutMs);
// Lines dropped because the queue was full, since the start.
uint64_t LogDropped();

} // namespace talvek::gateway

#endif

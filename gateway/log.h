// Diagnostics of the gateway, on stderr. Under systemd (JOURNAL_STREAM set) every line starts
// with its syslog level as "<N>", which the journal takes as the priority; elsewhere the level
// is written out.
#ifndef TALVEK_GATEWAY_LOG_H
#define TALVEK_GATEWAY_LOG_H

#include <QtCore/QString>

namespace talvek::gateway {

enum LogLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// Lines above this level are not written (default kInfo).
void SetLogLevel(int level);
bool LogEnabled(int level);
// One line; any thread.
void Log(int level, const QString& text);

} // namespace talvek::gateway

#endif

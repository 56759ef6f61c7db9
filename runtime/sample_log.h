// The sample log of `poll --log FILE`: one record per sample or per change of a tag, as CSV or
// JSON lines, for trending and alarms.
//
// A record holds the time (ISO 8601, UTC, milliseconds), the tag's name, its engineering
// value, its unit and its state. Only a good or stale record carries a value (stale: a good
// value no read has confirmed for longer than stale-after): a tag that failed, is still pending or whose
// words are no value of its type has an empty value (CSV) or null (JSON), never a number.
// Every line is flushed as it is written, and the file is opened again on request (log
// rotation: the caller's SIGHUP handler calls RequestReopen, which is async-signal-safe).
#ifndef TALVEK_RUNTIME_SAMPLE_LOG_H
#define TALVEK_RUNTIME_SAMPLE_LOG_H

#include "value_types.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace talvek::runtime {

enum class SampleState {
    Good,
    Failed,  // the last read of the tag was abandoned
    Stale,   // a good value that no read has confirmed for longer than stale-after
    Pending, // no good answer yet (and so no value to carry on when the station is down)
    Invalid, // the device's words are no value of the tag's type (a bad BCD digit)
};

// "good", "failed", "stale", "pending", "invalid".
QString SampleStateName(SampleState state);

struct LogSample {
    QString name;
    SampleState state = SampleState::Pending;
    std::vector<Value> values; // the tag's values; used when good or stale
    QString unit;
    // Answers the values came from: above 1 for a tag longer than one request, its pieces read
    // back to back in one pass rather than in one answer.
    int requests = 1;
};

enum class LogFormat { Csv, JsonLines };

// Version of the log's records (the "version" member of a JSON line; a CSV log of version 1
// has the header below). It goes up when a field changes meaning or goes away; new fields
// may come without it, at the end of a CSV line.
constexpr int kLogVersion = 1;

// ISO 8601 in UTC with milliseconds: "2026-12-30T09:41:07.250Z".
QString IsoTimestamp(int64_t msSinceEpoch);
// One record, with its line end. `requestsColumn`: a sixth CSV column, "requests", the answers
// a value came from (empty for a record without a value); a log has it when one of its tags is
// read in several requests. JSON lines carry "requests" in the records with a value of more.
QString FormatRecord(LogFormat format, const LogSample& sample, int64_t msSinceEpoch,
                     bool requestsColumn = false);
// The first line of a CSV log.
QString CsvHeader(bool requestsColumn = false);

// Whether a sample's values differ from a record's by more than `deadband` (engineering
// units): any change with a deadband of 0, a different number of values, text that is not
// equal; NaN equals NaN, an infinity differs from anything but itself. The gateway's report
// by exception uses the same rule.
bool ValuesDiffer(const std::vector<Value>& a, const std::vector<Value>& b, double deadband);

// Decides which samples become records. Per tag (by name) it keeps the last record written:
// a sample is written when it is the tag's first, when its state differs from the record's,
// when a value differs from the record's by more than the tag's deadband (any change with a
// deadband of 0; NaN equals NaN), or when the record is at least `refreshMs` old (0: never).
// Measured against the last record, not the last sample, a slow drift is written once it
// adds up to more than the deadband.
class LogFilter {
public:
    LogFilter(bool everySample, int64_t refreshMs) : every_(everySample), refreshMs_(refreshMs) {}
    bool Decide(const LogSample& sample, double deadband, int64_t nowMs);

private:
    struct Last {
        SampleState state;
        std::vector<Value> values;
        int64_t ms;
    };
    bool every_;
    int64_t refreshMs_;
    QHash<QString, Last> last_;
};

class SampleLog {
public:
    struct Settings {
        QString path;
        LogFormat format = LogFormat::Csv;
        bool everySample = false;     // a record for every sample, not only for changes
        int64_t refreshMs = 60000;    // a record at least this often per tag (0: only changes)
        bool requestsColumn = false;  // CSV: the "requests" column (FormatRecord)
    };

    explicit SampleLog(const Settings& settings);

    // Opens the file for appending; a new or empty CSV file gets the header first.
    bool Open(QString* error);
    // Offers one sample taken at `nowMs`. Reopens the file first when that was requested.
    // Writes a record when the filter lets the sample through. False with a message when the
    // file cannot be written (or reopened).
    bool Offer(const LogSample& sample, double deadband, int64_t nowMs, QString* error);
    // Closes the file and opens it again under its name.
    bool Reopen(QString* error);

    // Asks every open log to reopen its file before its next record. Async-signal-safe: it
    // only increments a lock-free atomic counter.
    static void RequestReopen() noexcept;
    // A signal handler that calls RequestReopen, to install for SIGHUP.
    static void OnSignal(int) noexcept;

    int64_t records() const { return records_; }

private:
    bool Write(const QString& text, QString* error);

    Settings settings_;
    LogFilter filter_;
    QFile file_;
    int reopenSeen_ = 0;
    int64_t records_ = 0;
};

} // namespace talvek::runtime

#endif

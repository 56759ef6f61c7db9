/*
 * Writes samples to a log as CSV or JSON lines, leaving out those that bring nothing new. Offer is
 * the path of every sample: it first acts on a pending reopen request, then asks the filter
 * whether the sample is worth a record, then formats and writes it. The filter compares with the
 * last sample it let through under the same name. Reopen requests arrive through a counter shared
 * by the whole process, so a signal handler only has to increment it and the file work stays with
 * the thread that calls Offer.
 */
#include "sample_log.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace talvek::runtime {

namespace {

// A count and not a flag: each log compares it with the count it saw last, so one log acting on a
// request does not hide it from another.
std::atomic<int> reopenRequests{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

bool Carries(SampleState s) {
    return s == SampleState::Good || s == SampleState::Stale;
}

// A CSV field, quoted when it holds a separator, a quote, a line end or edge spaces.
QString CsvField(const QString& s) {
    const bool quote = s.contains(QLatin1Char(',')) || s.contains(QLatin1Char('"')) ||
                       s.contains(QLatin1Char('\n')) || s.contains(QLatin1Char('\r')) ||
                       (!s.isEmpty() && (s.at(0).isSpace() || s.at(s.size() - 1).isSpace()));
    if (!quote) return s;
    QString q = s;
    q.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// Text, or a deadband of zero or less, is compared exactly; otherwise a change must exceed the
// deadband, and one equal to it does not count.
bool Differs(const Value& a, const Value& b, double deadband) {
    if (a.kind == Value::Text || b.kind == Value::Text || deadband <= 0) return !(a == b);
    const double x = a.Number(), y = b.Number();
    // NaN compares false with everything, so it is settled first: two NaNs are no change, one
    // alone is. Infinities follow because the difference of two equal ones would be NaN.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) != std::isnan(y);
    if (std::isinf(x) || std::isinf(y)) return x != y;
    if (a.scaled && a.decimals >= 0 && a.decimals == b.decimals) {
        // Scaled values are whole numbers of their last decimal: counted in those units, a
        // change of exactly the deadband is no more than it (0.12 to 0.17 is 5 units of 0.01,
        // not 0.05000000000000002).
        double p = 1;
        for (int k = 0; k < a.decimals; ++k) p *= 10;
        const double units = std::fabs(std::nearbyint(x * p) - std::nearbyint(y * p));
        double band = deadband * p;
        // The product can miss a whole number by rounding: 0.29 * 100 gives 28.999999999999996,
        // and a change of 29 units would then count as more than the band. A band this close to a
        // whole number is snapped to it.
        if (std::fabs(band - std::nearbyint(band)) < 1e-9 * std::max(1.0, band))
            band = std::nearbyint(band);
        return units > band;
    }
    return std::fabs(x - y) > deadband;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    // Counts from 0000-03-01, so that a leap day is the last day of its year, in eras of 400 years
    // or 146097 days. Day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306, month
    // index 10. That is January 1, and since January and February belong to the next civil year,
    // 369 + 1600 + 1 = 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

} // namespace

bool ValuesDiffer(const std::vector<Value>& a, const std::vector<Value>& b, double deadband) {
    if (a.size() != b.size()) return true;
    for (size_t i = 0; i < a.size(); ++i)
        if (Differs(a[i], b[i], deadband)) return true;
    return false;
}

QString SampleStateName(SampleState state) {
    switch (state) {
    case SampleState::Good:
        return QStringLiteral("good");
    case SampleState::Failed:
        return QStringLiteral("failed");
    case SampleState::Stale:
        return QStringLiteral("stale");
    case SampleState::Pending:
        return QStringLiteral("pending");
    case SampleState::Invalid:
        return QStringLiteral("invalid");
    }
    return QString();
}

QString IsoTimestamp(int64_t ms) {
    // Rounds down for times before 1970 too, so that inDay stays within 0 .. 86399999. For ms =
    // -1, days is -1 and inDay 86399999: 1969-12-31T23:59:59.999Z.
    const int64_t days = (ms >= 0 ? ms : ms - 86399999) / 86400000;
    const int64_t inDay = ms - days * 86400000;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    const QLatin1Char zero('0');
    return QStringLiteral("%1-%2-%3T%4:%5:%6.%7Z")
        .arg(y, 4, 10, zero)
        .arg(m, 2, 10, zero)
        .arg(d, 2, 10, zero)
        .arg(inDay / 3600000, 2, 10, zero)
        .arg(inDay / 60000 % 60, 2, 10, zero)
        .arg(inDay / 1000 % 60, 2, 10, zero)
        .arg(inDay % 1000, 3, 10, zero);
}

QString CsvHeader(bool requestsColumn) {
    return requestsColumn ? QStringLiteral("time,name,value,unit,state,requests\n")
                          : QStringLiteral("time,name,value,unit,state\n");
}

QString FormatRecord(LogFormat format, const LogSample& s, int64_t ms, bool requestsColumn) {
    const bool carries = Carries(s.state);
    if (format == LogFormat::Csv) {
        QStringList values;
        if (carries)
            for (const Value& v : s.values) values << ValueText(v);
        QStringList fields{IsoTimestamp(ms), CsvField(s.name),
                           CsvField(values.join(QLatin1Char(' '))), CsvField(s.unit),
                           SampleStateName(s.state)};
        // The field is present even when it is empty, so that each row has as many fields as the
        // header.
        if (requestsColumn) fields << (carries ? QString::number(s.requests) : QString());
        return fields.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    QJsonObject o;
    o[QStringLiteral("time")] = IsoTimestamp(ms);
    o[QStringLiteral("name")] = s.name;
    QJsonValue value(QJsonValue::Null);
    // A single value stands alone, several become an array, and a state that carries no value
    // gives null.
    if (carries && s.values.size() == 1) {
        value = ValueJson(s.values.front());
    } else if (carries && !s.values.empty()) {
        QJsonArray a;
        for (const Value& v : s.values) a.append(ValueJson(v));
        value = a;
    }
    o[QStringLiteral("value")] = value;
    o[QStringLiteral("unit")] = s.unit;
    o[QStringLiteral("state")] = SampleStateName(s.state);
    if (carries && s.requests > 1) o[QStringLiteral("requests")] = s.requests;
    o[QStringLiteral("version")] = kLogVersion;
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
}

// What is remembered is the last sample let through, not the last one seen, so a slow drift cannot
// slip past. With a deadband of 0.5 and 10.0 written, 10.3 is dropped but 10.6 is written, being
// 0.6 from 10.0. A refreshMs_ of 0 or less turns the periodic repeat off.
bool LogFilter::Decide(const LogSample& s, double deadband, int64_t nowMs) {
    auto it = last_.find(s.name);
    bool write = every_ || it == last_.end();
    if (!write) {
        const Last& l = it.value();
        write = l.state != s.state || (refreshMs_ > 0 && nowMs - l.ms >= refreshMs_);
        if (!write && Carries(s.state)) write = ValuesDiffer(l.values, s.values, deadband);
    }
    if (write) last_.insert(s.name, Last{s.state, s.values, nowMs});
    return write;
}

SampleLog::SampleLog(const Settings& settings)
    : settings_(settings), filter_(settings.everySample, settings.refreshMs),
      reopenSeen_(reopenRequests.load()) {}

bool SampleLog::Open(QString* error) {
    file_.setFileName(settings_.path);
    // A device or a pipe (/dev/stdout, a FIFO) has no end to append at: Qt would try to seek
    // to it and warn. Only a regular file (or a new one) is opened for appending.
    const QFileInfo info(settings_.path);
    const bool regular = !info.exists() || info.isFile();
    if (!file_.open(regular ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1: cannot open for writing: %2").arg(settings_.path, file_.errorString());
        return false;
    }
    // The header goes only into an empty file, so appending to an existing log does not repeat it
    // in the middle.
    if (settings_.format == LogFormat::Csv && file_.size() == 0)
        return Write(CsvHeader(settings_.requestsColumn), error);
    return true;
}

// Closing comes first because QFile refuses to open a file that is already open. Opening by path
// again creates a new file if the old one was renamed away.
bool SampleLog::Reopen(QString* error) {
    file_.close();
    return Open(error);
}

void SampleLog::RequestReopen() noexcept {
    reopenRequests.fetch_add(1);
}

void SampleLog::OnSignal(int) noexcept {
    RequestReopen();
}

bool SampleLog::Write(const QString& text, QString* error) {
    const QByteArray bytes = text.toUtf8();
    // Flushed with each record: QFile buffers writes, so a full disk may show only at the flush,
    // and a reader sees the record at once.
    if (file_.write(bytes) != bytes.size() || !file_.flush()) {
        *error = QStringLiteral("%1: cannot write: %2").arg(settings_.path, file_.errorString());
        return false;
    }
    return true;
}

bool SampleLog::Offer(const LogSample& sample, double deadband, int64_t nowMs, QString* error) {
    const int requests = reopenRequests.load();
    if (requests != reopenSeen_) {
        // Noted before the attempt, so a failed reopen is not repeated from here; the isOpen check
        // below retries it. Several requests between two samples cost one reopen.
        reopenSeen_ = requests;
        if (!Reopen(error)) return false;
    }
    if (!filter_.Decide(sample, deadband, nowMs)) return true;
    // A file that could not be opened again is tried once more with every record.
    if (!file_.isOpen() && !Open(error)) return false;
    if (!Write(FormatRecord(settings_.format, sample, nowMs, settings_.requestsColumn), error))
        return false;
    ++records_;
    return true;
}

} // namespace talvek::runtime

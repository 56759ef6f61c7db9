// talvek-host: polls a real or simulated PLC from the command line through the Talvek CPU
// driver, loaded at run time as a host runtime loads it.
#include "cli.h"
#include "driver_api.h"
#include "format.h"
#include "link.h"
#include "session.h"
#include "sim_link.h"
#include "tags.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#define TALVEK_ISATTY _isatty
#define TALVEK_FILENO _fileno
#else
#include <sys/ioctl.h>
#include <unistd.h>
#define TALVEK_ISATTY isatty
#define TALVEK_FILENO fileno
#endif

using namespace talvek::host;

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t interrupted = 0;
void OnSigint(int) {
    interrupted = 1;
}

void Out(const QString& s) {
    std::fputs(s.toUtf8().constData(), stdout);
}
void Err(const QString& s) {
    std::fputs(s.toUtf8().constData(), stderr);
}

int Fail(int code, const QString& message) {
    Err(QStringLiteral("talvek-host: %1\n").arg(message));
    return code;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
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

QString PassText(const Stats& st) {
    const int64_t us = st.lastPassUs.load();
    if (st.passes.load() == 0) return QStringLiteral("-");
    if (us < 1000) return QStringLiteral("%1 us").arg(us);
    if (us < 10000) return QStringLiteral("%1 ms").arg(us / 1000.0, 0, 'f', 2);
    return QStringLiteral("%1 ms").arg(us / 1000.0, 0, 'f', 0);
}

// ---- Tables and JSON of variables ----

QStringList TableHeader(bool perStation) {
    QStringList h{QStringLiteral("NAME"), QStringLiteral("TYPE"), QStringLiteral("ADDRESS")};
    if (perStation) h << QStringLiteral("STATION");
    h << QStringLiteral("COUNT") << QStringLiteral("STATE") << QStringLiteral("VALUE")
      << QStringLiteral("HEX");
    return h;
}

QStringList TableRow(const Session& s, int i, const QByteArray& values, TagState st) {
    const Tag& t = s.tags()[size_t(i)];
    QStringList r{t.name, TypeName(t.regType), t.addressText};
    if (s.settings().perStation)
        r << QString::number(t.station >= 0 ? t.station : s.settings().station);
    r << QString::number(t.count) << StateName(st);
    if (st == TagState::Pending) {
        r << QStringLiteral("-") << QString();
    } else {
        r << DecimalText(t, values) << HexText(t, values);
    }
    return r;
}

QJsonObject TagJson(const Session& s, int i, const QByteArray& values) {
    const Tag& t = s.tags()[size_t(i)];
    QJsonObject o;
    o[QStringLiteral("name")] = t.name;
    o[QStringLiteral("type")] = TypeName(t.regType);
    o[QStringLiteral("regType")] = t.regType;
    o[QStringLiteral("address")] = t.addressText;
    o[QStringLiteral("station")] =
        t.station >= 0 && s.settings().perStation ? t.station : s.settings().station;
    o[QStringLiteral("count")] = t.count;
    o[QStringLiteral("state")] = StateName(s.State(i));
    QJsonArray arr;
    for (int v : Numbers(t, values)) arr.append(v);
    o[QStringLiteral("values")] = arr;
    return o;
}

QJsonObject StatsJson(const Session& s, double seconds) {
    const Stats& st = s.stats();
    QJsonObject o;
    o[QStringLiteral("requests")] = double(st.requests.load());
    o[QStringLiteral("good")] = double(st.good.load());
    o[QStringLiteral("failed")] = double(st.retries.load() + st.abandoned.load());
    o[QStringLiteral("retries")] = double(st.retries.load());
    o[QStringLiteral("abandoned")] = double(st.abandoned.load());
    o[QStringLiteral("silent")] = double(st.silent.load());
    o[QStringLiteral("passes")] = double(st.passes.load());
    o[QStringLiteral("passMs")] = st.lastPassUs.load() / 1000.0;
    o[QStringLiteral("stationsDown")] = st.stationsDown.load();
    o[QStringLiteral("seconds")] = seconds;
    o[QStringLiteral("requestsPerSecond")] = seconds > 0 ? st.requests.load() / seconds : 0.0;
    return o;
}

void PrintJson(const QJsonObject& o) {
    Out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)));
}

QString SummaryLine(const Session& s, double seconds) {
    const Stats& st = s.stats();
    return QStringLiteral("%1 requests in %2 s (%3/s): %4 good, %5 failed (%6 retries, %7 "
                          "abandoned), pass %8, stations down %9")
        .arg(st.requests.load())
        .arg(seconds, 0, 'f', 2)
        .arg(seconds > 0 ? st.requests.load() / seconds : 0.0, 0, 'f', 0)
        .arg(st.good.load())
        .arg(st.retries.load() + st.abandoned.load())
        .arg(st.retries.load())
        .arg(st.abandoned.load())
        .arg(PassText(st))
        .arg(st.stationsDown.load());
}

// Polls until `done` says so, the deadline passes, or Ctrl-C. False when interrupted.
template <typename Done>
bool PollUntil(Session& s, Clock::time_point deadline, long long maxRequests, Done done) {
    long long n = 0;
    while (!interrupted) {
        if (done()) return true;
        if (maxRequests > 0 && n >= maxRequests) return true;
        if (Clock::now() >= deadline) return true;
        if (!s.Step()) {
            // Nothing to send: the pass is complete and nothing waits.
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++n;
    }
    return false;
}

// ---- Commands ----

int RunRead(Session& s, const Options& o) {
    s.Start(true);
    long long bound = o.maxRequests;
    if (bound <= 0) {
        // Every piece of every variable, answered after all its retries, twice over.
        int64_t pieces = 1;
        for (const Tag& t : s.tags()) {
            int64_t first = 0, words = 0;
            WordRange(t, &first, &words);
            pieces += (words + s.settings().blockWords - 1) / s.settings().blockWords;
        }
        bound = 2 * (pieces + 1) * (s.settings().retries + 1) + 10;
    }
    const auto start = Clock::now();
    const bool finished =
        PollUntil(s, Clock::time_point::max(), bound, [&] { return s.PassComplete(); });
    const double seconds = Seconds(Clock::now() - start);
    int notRead = 0;
    std::vector<QByteArray> values(s.tags().size());
    for (int i = 0; i < int(s.tags().size()); ++i) {
        s.Values(i, &values[size_t(i)]);
        if (s.State(i) != TagState::Good) ++notRead;
    }
    if (o.json) {
        QJsonObject root;
        root[QStringLiteral("link")] = s.link()->Describe();
        root[QStringLiteral("framing")] = FramingName(s.settings());
        root[QStringLiteral("complete")] = s.PassComplete();
        QJsonArray vars;
        for (int i = 0; i < int(s.tags().size()); ++i)
            vars.append(TagJson(s, i, values[size_t(i)]));
        root[QStringLiteral("variables")] = vars;
        root[QStringLiteral("stats")] = StatsJson(s, seconds);
        PrintJson(root);
    } else {
        std::vector<QStringList> rows;
        for (int i = 0; i < int(s.tags().size()); ++i)
            rows.push_back(TableRow(s, i, values[size_t(i)], s.State(i)));
        Out(RenderTable(TableHeader(s.settings().perStation), rows));
    }
    if (!finished) return kExitInterrupted;
    if (notRead > 0) {
        Err(QStringLiteral("talvek-host: %1 of %2 variables not read (%3)\n")
                .arg(notRead)
                .arg(s.tags().size())
                .arg(s.PassComplete() ? QStringLiteral("requests abandoned")
                                      : QStringLiteral("pass not completed")));
        if (!s.LastEvent().isEmpty()) Err(QStringLiteral("  last: %1\n").arg(s.LastEvent()));
        return kExitIncomplete;
    }
    return kExitOk;
}

// Size of the terminal: columns and rows (120 x 40 when it cannot be asked).
void TerminalSize(int* columns, int* rows) {
    *columns = 120;
    *rows = 40;
#if defined(TIOCGWINSZ)
    winsize w{};
    if (ioctl(TALVEK_FILENO(stdout), TIOCGWINSZ, &w) == 0) {
        if (w.ws_col > 20) *columns = w.ws_col;
        if (w.ws_row > 8) *rows = w.ws_row;
    }
#endif
}

int RunPoll(Session& s, const Options& o) {
    s.Start(true);
    // The live table on a terminal; lines of changes otherwise, and always with --json.
    const bool tty = TALVEK_ISATTY(TALVEK_FILENO(stdout)) != 0 && !o.json;
    std::atomic<bool> stop{false};
    const auto start = Clock::now();

    std::thread display([&] {
        const int n = int(s.tags().size());
        std::vector<QByteArray> values(s.tags().size()), shown(s.tags().size());
        std::vector<bool> printed(size_t(n), false);
        std::vector<TagState> states(size_t(n), TagState::Pending);
        QString lastEvent;
        bool linkUp = true;
        int64_t lastRequests = 0;
        auto lastTime = Clock::now();
        double rate = 0;
        if (tty) Out(QStringLiteral("\x1b[?25l\x1b[2J"));
        for (bool last = false;;) {
            last = stop.load();
            const auto now = Clock::now();
            const int64_t req = s.stats().requests.load();
            const double dt = Seconds(now - lastTime);
            if (dt > 0.05) {
                rate = (req - lastRequests) / dt;
                lastRequests = req;
                lastTime = now;
            }
            // States first: a value fetched after its state is at least as new as the state.
            for (int i = 0; i < n; ++i) states[size_t(i)] = s.State(i);
            for (int i = 0; i < n; ++i) s.Values(i, &values[size_t(i)]);
            const QString event = s.LastEvent();
            if (tty) {
                int cols = 0, height = 0;
                TerminalSize(&cols, &height);
                const Stats& st = s.stats();
                QStringList lines;
                lines << QStringLiteral("talvek-host poll: %1, %2, %3 variables%4")
                             .arg(s.link()->Describe(), FramingName(s.settings()))
                             .arg(n)
                             .arg(s.link()->Up() ? QString() : QStringLiteral("  [LINK DOWN]"));
                // Failed answers are either sent again (retries) or end their request.
                lines << QStringLiteral("%1 req/s  good %2  failed %3 (retries %4, abandoned %5)  "
                                        "pass %6  stations down %7  elapsed %8 s")
                             .arg(rate, 0, 'f', 0)
                             .arg(st.good.load())
                             .arg(st.retries.load() + st.abandoned.load())
                             .arg(st.retries.load())
                             .arg(st.abandoned.load())
                             .arg(PassText(st))
                             .arg(st.stationsDown.load())
                             .arg(Seconds(now - start), 0, 'f', 0);
                lines << (event.isEmpty() ? QString() : QStringLiteral("last: ") + event);
                lines << QString();
                // As many rows as the screen holds: the status lines, the table header and
                // a last line saying how many did not fit.
                const int fit = n > height - 6 ? height - 7 : n;
                std::vector<QStringList> rows;
                for (int i = 0; i < fit; ++i)
                    rows.push_back(TableRow(s, i, values[size_t(i)], states[size_t(i)]));
                lines << RenderTable(TableHeader(s.settings().perStation), rows)
                             .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                if (fit < n)
                    lines << QStringLiteral("... and %1 more variables (a taller terminal shows "
                                            "more)")
                                 .arg(n - fit);
                QString screen = QStringLiteral("\x1b[H");
                for (QString& l : lines) {
                    if (l.size() > cols) l = l.left(cols - 1) + QChar(0x2026);
                    screen += l + QStringLiteral("\x1b[K\n");
                }
                screen += QStringLiteral("\x1b[J");
                Out(screen);
                std::fflush(stdout);
            } else {
                const QString time = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
                for (int i = 0; i < n; ++i) {
                    if (states[size_t(i)] == TagState::Pending) continue;
                    if (printed[size_t(i)] && shown[size_t(i)] == values[size_t(i)]) continue;
                    printed[size_t(i)] = true;
                    shown[size_t(i)] = values[size_t(i)];
                    const Tag& t = s.tags()[size_t(i)];
                    if (o.json) {
                        QJsonObject line = TagJson(s, i, values[size_t(i)]);
                        line[QStringLiteral("time")] = time;
                        Out(QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)) +
                            QLatin1Char('\n'));
                    } else {
                        Out(QStringLiteral("%1 %2 %3\n")
                                .arg(time, t.name, DecimalText(t, values[size_t(i)])));
                    }
                }
                if (event != lastEvent && !event.isEmpty())
                    Err(QStringLiteral("! %1\n").arg(event));
                const bool up = s.link()->Up();
                if (up != linkUp)
                    Err(QStringLiteral("! %1 link %2\n")
                            .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")),
                                 up ? QStringLiteral("up again") : QStringLiteral("down")));
                linkUp = up;
                std::fflush(stdout);
            }
            lastEvent = event;
            if (last) break;
            // Sleep in small steps so that the end is seen at once.
            const auto wake = Clock::now() + std::chrono::milliseconds(o.intervalMs);
            while (!stop.load() && Clock::now() < wake)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (tty) Out(QStringLiteral("\x1b[?25h"));
        std::fflush(stdout);
    });

    const auto deadline = o.durationSeconds > 0
                              ? start + std::chrono::microseconds(int64_t(o.durationSeconds * 1e6))
                              : Clock::time_point::max();
    // With --cycle-ms a pass of the plan starts at most that often; otherwise flat out.
    int64_t passes = 0;
    auto cycleStart = Clock::now();
    PollUntil(s, deadline, 0, [&] {
        if (o.cycleMs > 0 && s.stats().passes.load(std::memory_order_relaxed) != passes) {
            passes = s.stats().passes.load(std::memory_order_relaxed);
            const auto next = cycleStart + std::chrono::milliseconds(o.cycleMs);
            while (!interrupted && Clock::now() < next && Clock::now() < deadline)
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
            cycleStart = Clock::now();
        }
        return false;
    });
    stop.store(true);
    display.join();
    const double seconds = Seconds(Clock::now() - start);
    const QString summary = QStringLiteral("talvek-host: %1\n").arg(SummaryLine(s, seconds));
    if (tty)
        Out(summary);
    else
        Err(summary);
    return kExitOk;
}

int RunBench(Session& s, const Options& o) {
    s.Start(true);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::microseconds(int64_t(o.benchSeconds * 1e6));
    // Flat out: check the clock every few requests only.
    while (!interrupted) {
        for (int i = 0; i < 16; ++i)
            if (!s.Step()) std::this_thread::yield();
        if (Clock::now() >= deadline) break;
    }
    const double seconds = Seconds(Clock::now() - start);
    if (o.json) {
        QJsonObject root = StatsJson(s, seconds);
        root[QStringLiteral("link")] = s.link()->Describe();
        root[QStringLiteral("framing")] = FramingName(s.settings());
        root[QStringLiteral("variables")] = int(s.tags().size());
        PrintJson(root);
    } else {
        // The figure first, as "N requests/s", the way benchmark scripts read it.
        const int64_t n = s.stats().requests.load();
        Out(QStringLiteral("%1 requests/s over %2, %3 framing, %4 plan entries, mean %5 us a "
                           "request\n")
                .arg(seconds > 0 ? n / seconds : 0.0, 0, 'f', 0)
                .arg(s.link()->Describe(), FramingName(s.settings()))
                .arg(s.stats().planEntries.load())
                .arg(n > 0 ? seconds * 1e6 / double(n) : 0.0, 0, 'f', 1));
        Out(QStringLiteral("  %1\n").arg(SummaryLine(s, seconds)));
    }
    return s.stats().good.load() > 0 ? kExitOk : kExitIncomplete;
}

// Finds a variable by name, or makes one of a TYPE@ADDRESS[:COUNT] reference.
bool ResolveName(std::vector<Tag>* tags, const QString& name, bool perStation, int* index,
                 QString* error) {
    for (int i = 0; i < int(tags->size()); ++i)
        if ((*tags)[size_t(i)].name == name) {
            *index = i;
            return true;
        }
    Tag t;
    if (!ParseReference(name, perStation, &t, error)) {
        if (!name.contains(QLatin1Char('@')))
            *error = QStringLiteral("unknown variable '%1' (not in the tag file, and not "
                                    "TYPE@ADDRESS[:COUNT])")
                         .arg(name);
        return false;
    }
    tags->push_back(t);
    *index = int(tags->size()) - 1;
    return true;
}

struct WriteArg {
    int tag;
    QByteArray bytes;
    int count;
};

int RunWrite(Session& s, const Options& o, const std::vector<WriteArg>& writes) {
    s.Start(false);
    std::vector<int> ops;
    for (const WriteArg& w : writes) ops.push_back(s.Write(w.tag, w.bytes, w.count));
    const auto deadline = Clock::now() + std::chrono::microseconds(int64_t(o.waitSeconds * 1e6));
    if (!PollUntil(s, deadline, 0, [&] { return s.OpsSettled(); })) return kExitInterrupted;

    // Read back what was acknowledged.
    std::vector<int> readBack(writes.size(), -1);
    for (size_t i = 0; i < writes.size(); ++i)
        if (s.Op(ops[i]).state == Operation::Done && s.settings().writeMode == 2)
            readBack[i] = s.ReadOnce(writes[i].tag);
    if (!PollUntil(s, deadline, 0, [&] { return s.OpsSettled(); })) return kExitInterrupted;

    int failures = 0;
    QJsonArray results;
    for (size_t i = 0; i < writes.size(); ++i) {
        const WriteArg& w = writes[i];
        Tag t = s.tags()[size_t(w.tag)];
        const Operation& op = s.Op(ops[i]);
        Tag written = t;
        written.count = w.count;
        QString result, detail;
        QByteArray now;
        if (op.state == Operation::Done && s.settings().writeMode != 2) {
            result = QStringLiteral("local");
            detail = op.reason;
        } else if (op.state == Operation::Done) {
            if (readBack[i] < 0 || s.Op(readBack[i]).state != Operation::Done) {
                result = QStringLiteral("unverified");
                detail = QStringLiteral("acknowledged, read-back failed%1")
                             .arg(readBack[i] >= 0 ? QStringLiteral(": ") + s.Op(readBack[i]).reason
                                                   : QString());
                ++failures;
            } else {
                s.Values(w.tag, &now);
                now.truncate(w.bytes.size());
                if (now == w.bytes) {
                    result = QStringLiteral("ok");
                    detail =
                        QStringLiteral("acknowledged, read back %1").arg(DecimalText(written, now));
                } else {
                    result = QStringLiteral("differs");
                    detail = QStringLiteral("acknowledged, but read back %1")
                                 .arg(DecimalText(written, now));
                    ++failures;
                }
            }
        } else {
            result = QStringLiteral("failed");
            detail = op.state == Operation::Pending
                         ? QStringLiteral("no acknowledgement in %1 s").arg(o.waitSeconds)
                         : op.reason;
            ++failures;
        }
        if (o.json) {
            QJsonObject r;
            r[QStringLiteral("name")] = t.name;
            r[QStringLiteral("type")] = TypeName(t.regType);
            r[QStringLiteral("address")] = t.addressText;
            QJsonArray vals;
            for (int v : Numbers(written, w.bytes)) vals.append(v);
            r[QStringLiteral("written")] = vals;
            QJsonArray back;
            for (int v : Numbers(written, now)) back.append(v);
            r[QStringLiteral("readBack")] = back;
            r[QStringLiteral("result")] = result;
            r[QStringLiteral("detail")] = detail;
            results.append(r);
        } else {
            const QString hex = HexText(written, w.bytes);
            Out(QStringLiteral("%1 = %2%3: %4 (%5)\n")
                    .arg(t.name, DecimalText(written, w.bytes),
                         hex.isEmpty() ? QString() : QStringLiteral(" [") + hex + QLatin1Char(']'),
                         result, detail));
        }
    }
    if (o.json) {
        QJsonObject root;
        root[QStringLiteral("writes")] = results;
        PrintJson(root);
    }
    return failures ? kExitIncomplete : kExitOk;
}

int RunOnce(Session& s, const Options& o, const std::vector<int>& tags) {
    s.Start(false);
    std::vector<int> ops;
    for (int t : tags) {
        const int op = s.ReadOnce(t);
        if (op < 0)
            return Fail(kExitUsage, QStringLiteral("the driver refused the address of '%1'")
                                        .arg(s.tags()[size_t(t)].name));
        ops.push_back(op);
    }
    const auto deadline = Clock::now() + std::chrono::microseconds(int64_t(o.waitSeconds * 1e6));
    if (!PollUntil(s, deadline, 0, [&] { return s.OpsSettled(); })) return kExitInterrupted;
    int failures = 0;
    std::vector<QStringList> rows;
    QJsonArray vars;
    for (size_t i = 0; i < tags.size(); ++i) {
        const Operation& op = s.Op(ops[i]);
        QByteArray values;
        s.Values(tags[i], &values);
        const Tag& t = s.tags()[size_t(tags[i])];
        const QString state = op.state == Operation::Done     ? QStringLiteral("good")
                              : op.state == Operation::Failed ? QStringLiteral("failed")
                                                              : QStringLiteral("pending");
        if (op.state != Operation::Done) ++failures;
        if (o.json) {
            QJsonObject v = TagJson(s, tags[i], values);
            v[QStringLiteral("state")] = state;
            if (op.state != Operation::Done) {
                v[QStringLiteral("values")] = QJsonArray();
                v[QStringLiteral("detail")] = op.state == Operation::Pending
                                                  ? QStringLiteral("no answer in time")
                                                  : op.reason;
            }
            vars.append(v);
        } else {
            QStringList r{t.name, TypeName(t.regType), t.addressText};
            if (s.settings().perStation)
                r << QString::number(t.station >= 0 ? t.station : s.settings().station);
            r << QString::number(t.count) << state;
            if (op.state == Operation::Done)
                r << DecimalText(t, values) << HexText(t, values);
            else
                r << (op.state == Operation::Pending ? QStringLiteral("no answer in time")
                                                     : op.reason)
                  << QString();
            rows.push_back(r);
        }
    }
    if (o.json) {
        QJsonObject root;
        root[QStringLiteral("variables")] = vars;
        PrintJson(root);
    } else {
        Out(RenderTable(TableHeader(s.settings().perStation), rows));
    }
    return failures ? kExitIncomplete : kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    Options o;
    QString error;
    if (!ParseCommandLine(args, &o, &error)) {
        Err(QStringLiteral("talvek-host: %1\nTry 'talvek-host --help'.\n").arg(error));
        return kExitUsage;
    }
    if (o.version) {
        Out(QStringLiteral("talvek-host " TALVEK_VERSION_STRING "\n"));
        return kExitOk;
    }
    if (o.help) {
        Out(HelpText(o.command));
        return kExitOk;
    }
    SetSignedWords(o.signedWords);

    // Variables: the tag files, then the --var options.
    std::vector<Tag> tags;
    auto addTag = [&](const Tag& t, const QString& where) {
        for (const Tag& other : tags)
            if (other.name == t.name) {
                error = QStringLiteral("%1: duplicate name '%2'").arg(where, t.name);
                return false;
            }
        tags.push_back(t);
        return true;
    };
    for (const QString& file : std::as_const(o.tagFiles)) {
        TagFileResult r = ReadTagFile(file, o.settings.perStation);
        if (!r.error.isEmpty()) return Fail(kExitUsage, r.error);
        for (const Tag& t : r.tags)
            if (!addTag(t, file)) return Fail(kExitUsage, error);
    }
    for (const QString& definition : std::as_const(o.tagDefinitions)) {
        Tag t;
        QString reason;
        if (!ParseTagDefinition(definition, o.settings.perStation, &t, &reason))
            return Fail(kExitUsage, QStringLiteral("--var '%1': %2").arg(definition, reason));
        if (!addTag(t, QStringLiteral("--var"))) return Fail(kExitUsage, error);
    }

    std::vector<WriteArg> writes;
    std::vector<int> onceTags;
    if (o.command == QStringLiteral("read") || o.command == QStringLiteral("poll")) {
        if (!o.arguments.isEmpty())
            return Fail(
                kExitUsage,
                QStringLiteral("%1 takes no arguments ('%2')").arg(o.command, o.arguments.first()));
        if (tags.empty())
            return Fail(kExitUsage,
                        QStringLiteral("no variables: give --tags FILE or --var VARIABLE"));
    } else if (o.command == QStringLiteral("bench")) {
        if (tags.empty()) {
            Tag t;
            t.name = QStringLiteral("bench");
            t.regType = 8;
            t.addressText = QStringLiteral("0");
            t.count = 64;
            tags.push_back(t);
        }
    } else if (o.command == QStringLiteral("write")) {
        if (o.arguments.isEmpty())
            return Fail(kExitUsage, QStringLiteral("write needs NAME=VALUE arguments"));
        for (const QString& a : std::as_const(o.arguments)) {
            const int eq = int(a.indexOf(QLatin1Char('=')));
            if (eq <= 0) return Fail(kExitUsage, QStringLiteral("'%1' is not NAME=VALUE").arg(a));
            WriteArg w;
            if (!ResolveName(&tags, a.left(eq), o.settings.perStation, &w.tag, &error))
                return Fail(kExitUsage, error);
            Tag& t = tags[size_t(w.tag)];
            if (a.left(eq).contains(QLatin1Char('@'))) // a reference takes as many units as values
                t.count = std::max(1, int(a.mid(eq + 1).split(QLatin1Char(',')).size()));
            if (!ParseWriteValues(t, a.mid(eq + 1), &w.bytes, &w.count, &error))
                return Fail(kExitUsage, error);
            // The driver keeps one pending write per station, type, address and size: a
            // second one would replace the first.
            for (const WriteArg& other : writes) {
                const Tag& o2 = tags[size_t(other.tag)];
                if (other.tag == w.tag ||
                    (o2.regType == t.regType && o2.address == t.address && o2.station == t.station))
                    return Fail(kExitUsage, QStringLiteral("'%1' and '%2' write the same address")
                                                .arg(o2.name, t.name));
            }
            writes.push_back(w);
        }
    } else if (o.command == QStringLiteral("once")) {
        if (o.arguments.isEmpty())
            return Fail(kExitUsage, QStringLiteral("once needs variable names"));
        for (const QString& a : std::as_const(o.arguments)) {
            int index = -1;
            if (!ResolveName(&tags, a, o.settings.perStation, &index, &error))
                return Fail(kExitUsage, error);
            onceTags.push_back(index);
        }
    }

    DriverLibrary driver;
    if (!driver.Load(o.driverPath, QCoreApplication::applicationDirPath(), &error))
        return Fail(kExitDriver, error);

    std::unique_ptr<Link> link;
    switch (o.link) {
    case Options::Tcp:
        link = MakeTcpLink(o.tcpHost, o.tcpPort, o.timeoutMs);
        break;
    case Options::Serial:
        link = MakeSerialLink(o.serial, o.timeoutMs);
        break;
    case Options::Sim:
        link = MakeSimLink(o.sim, o.timeoutMs, &error);
        if (!link)
            return Fail(error.startsWith(QStringLiteral("--sim")) ? kExitUsage : kExitLink, error);
        break;
    }
    if (!link->Open(&error)) {
        // A poll keeps trying to connect; the other commands need the link now.
        if (!(o.command == QStringLiteral("poll") && o.link == Options::Tcp))
            return Fail(kExitLink, error);
        Err(QStringLiteral("talvek-host: %1 (trying again)\n").arg(error));
    }

    std::signal(SIGINT, OnSigint);
    std::signal(SIGTERM, OnSigint);
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Session session(driver.api(), link.get(), o.settings, tags);
    if (o.command == QStringLiteral("read")) return RunRead(session, o);
    if (o.command == QStringLiteral("poll")) return RunPoll(session, o);
    if (o.command == QStringLiteral("bench")) return RunBench(session, o);
    if (o.command == QStringLiteral("write")) return RunWrite(session, o, writes);
    return RunOnce(session, o, onceTags);
}

// poll: the read plan continuously; a live table on a terminal, lines of values with their
// state otherwise.
#include "commands.h"
#include "format.h"
#include "link.h"
#include "sample_log.h"

#include <QtCore/QDateTime>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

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

namespace talvek::host {

namespace {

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

// What the display shows, sampled from the polling thread's session.
struct Sample {
    std::vector<TagState> states;
    std::vector<QByteArray> values;
    std::vector<int> requests;   // answers a good value came from
    std::vector<int> tags;       // 0 .. n-1, for RequestsNote
    std::vector<int64_t> readMs; // when each good value was read (session clock)
    void Take(const Session& s) {
        const size_t n = s.tags().size();
        states.resize(n);
        values.resize(n);
        requests.resize(n);
        tags.resize(n);
        readMs.resize(n);
        // State, values, requests and time of each tag from one reading: never a state of one
        // read with the value of another.
        for (size_t i = 0; i < n; ++i) {
            Shown shown = ShownReading(s, int(i));
            states[i] = shown.state;
            values[i].swap(shown.values);
            requests[i] = shown.requests;
            readMs[i] = shown.readMs;
            tags[i] = int(i);
        }
    }
};


class Display {
public:
    Display(Session& s, const Options& o, Clock::time_point start, SampleLog* log)
        : s_(s), o_(o), start_(start), log_(log),
          tty_(TALVEK_ISATTY(TALVEK_FILENO(stdout)) != 0 && !o.json),
          staleAfterMs_(runtime::DefaultStaleAfterMs(o.cycleMs)) {
        const size_t n = s.tags().size();
        shownStates_.assign(n, TagState::Pending);
        shownStations_.assign(n, StationState::Unknown);
        shownValues_.resize(n);
    }

    // Shows one refresh; false when standard output is closed.
    bool Refresh() {
        sample_.Take(s_);
        bool ok = tty_ ? Screen() : Lines();
        Log();
        Events();
        return ok;
    }
    bool Begin() { return !tty_ || Out(QStringLiteral("\x1b[?25l\x1b[2J")); }
    void End() {
        if (tty_) Out(QStringLiteral("\x1b[?25h"));
        FlushOut();
    }
    bool tty() const { return tty_; }

private:
    bool Screen() {
        const auto now = Clock::now();
        const int64_t req = s_.stats().requests.load();
        const double dt = Seconds(now - lastTime_);
        if (dt > 0.05) {
            rate_ = (req - lastRequests_) / dt;
            lastRequests_ = req;
            lastTime_ = now;
        }
        const int n = int(s_.tags().size());
        int cols = 0, height = 0;
        TerminalSize(&cols, &height);
        const Stats& st = s_.stats();
        const QString event = s_.LastEvent();
        QStringList lines;
        lines << QStringLiteral("talvek-host poll: %1, %2, %3 variables%4")
                     .arg(s_.link()->Describe(), FramingName(s_.settings()))
                     .arg(n)
                     .arg(s_.link()->Up() ? QString() : QStringLiteral("  [LINK DOWN]"));
        // Failed answers are either sent again (retries) or end their request.
        lines << QStringLiteral("%1 req/s  good %2  failed %3 (retries %4, abandoned %5)  "
                                "late %6  pass %7  stations down %8  elapsed %9 s")
                     .arg(rate_, 0, 'f', 0)
                     .arg(st.good.load())
                     .arg(st.retries.load() + st.abandoned.load())
                     .arg(st.retries.load())
                     .arg(st.abandoned.load())
                     .arg(s_.link()->LateExchanges())
                     .arg(PassText(st.passes.load(), st.lastPassUs.load()))
                     .arg(st.stationsDown.load())
                     .arg(Seconds(now - start_), 0, 'f', 0);
        lines << (event.isEmpty() ? QString() : QStringLiteral("last: ") + event);
        if (!s_.BlockNote().isEmpty()) lines << s_.BlockNote();
        if (s_.settings().perStation) lines << QStringLiteral("stations: ") + StationsText(s_);
        lines << QString();
        // As many rows as the screen holds: the status lines, the table header and a last
        // line saying how many did not fit.
        const int fixed = s_.settings().perStation ? 7 : 6;
        const int fit = n > height - fixed ? height - fixed - 1 : n;
        std::vector<QStringList> rows;
        for (int i = 0; i < fit; ++i)
            rows.push_back(TableRow(s_, i, sample_.values[size_t(i)], sample_.states[size_t(i)],
                                    QString(), sample_.requests[size_t(i)]));
        lines << (RenderTable(TableHeader(s_.settings().perStation), rows) +
                  RequestsNote(s_, sample_.tags, sample_.states, sample_.requests))
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (fit < n)
            lines << QStringLiteral("... and %1 more variables (a taller terminal shows more)")
                         .arg(n - fit);
        QString screen = QStringLiteral("\x1b[H");
        for (QString& l : lines) {
            if (l.size() > cols) l = l.left(cols - 1) + QChar(0x2026);
            screen += l + QStringLiteral("\x1b[K\n");
        }
        screen += QStringLiteral("\x1b[J");
        return Out(screen) && FlushOut();
    }

    // A line for a variable whose state changed, or whose value changed while good. A value
    // is printed only with the state good: anything else is the stale last value, or zeros
    // the device never sent.
    bool Lines() {
        const QString time = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
        const int n = int(s_.tags().size());
        bool ok = true;
        QString invalid;
        for (int i = 0; i < n && ok; ++i) {
            const TagState st = sample_.states[size_t(i)];
            const QByteArray& v = sample_.values[size_t(i)];
            // A JSON line carries the state of the tag's station too: a change of it is a
            // change of the line.
            const StationState station = o_.json ? s_.StationOfTag(i).state : StationState::Unknown;
            const bool changed = st != shownStates_[size_t(i)] ||
                                 (st != TagState::Pending && station != shownStations_[size_t(i)]);
            if (!changed && !(st == TagState::Good && v != shownValues_[size_t(i)])) continue;
            shownStates_[size_t(i)] = st;
            shownStations_[size_t(i)] = station;
            shownValues_[size_t(i)] = v;
            const Tag& t = s_.tags()[size_t(i)];
            if (o_.json) {
                QJsonObject line = TagJson(s_, i, v, st, QString(), sample_.requests[size_t(i)]);
                line[QStringLiteral("version")] = kJsonVersion;
                line[QStringLiteral("time")] = time;
                ok = Out(JsonLine(line));
            } else if (st == TagState::Good && !ShownValues(t, v, &scratch_, &invalid)) {
                ok = Out(QStringLiteral("%1 %2 invalid\n").arg(time, t.name));
            } else if (st == TagState::Good) {
                const int req = sample_.requests[size_t(i)];
                ok = Out(QStringLiteral("%1 %2 good %3%4\n")
                             .arg(time, t.name, DecimalText(t, v),
                                  req > 1 ? QStringLiteral(" (read in %1 requests)").arg(req)
                                          : QString()));
            } else {
                ok = Out(QStringLiteral("%1 %2 %3\n").arg(time, t.name, StateName(st)));
            }
        }
        return ok && FlushOut();
    }

    // The sample log: each tag's sample, for the log to write or leave out. A value is logged
    // only with the state good; a failure to write is said once, until writing works again.
    void Log() {
        if (!log_) return;
        const int64_t now = QDateTime::currentMSecsSinceEpoch();
        const int n = int(s_.tags().size());
        QString error;
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) {
            const Tag& t = s_.tags()[size_t(i)];
            LogSample ls;
            ls.name = t.name;
            ls.unit = t.valueSpec.unit;
            ls.requests = sample_.requests[size_t(i)];
            QString reason;
            switch (sample_.states[size_t(i)]) {
            case TagState::Good:
                ls.state = ShownValues(t, sample_.values[size_t(i)], &ls.values, &reason)
                               ? SampleState::Good
                               : SampleState::Invalid;
                break;
            case TagState::Failed:
                ls.state = SampleState::Failed;
                break;
            default:
                ls.state = SampleState::Pending;
                break;
            }
            // A good value that no read has confirmed for longer than stale-after is stale,
            // logged with its value. A failed read or a station that is down leaves no value.
            if (ls.state == SampleState::Good &&
                s_.NowMs() - sample_.readMs[size_t(i)] > staleAfterMs_)
                ls.state = SampleState::Stale;
            ok = log_->Offer(ls, t.valueSpec.deadband, now, &error);
        }
        if (!ok && error != logError_) Err(QStringLiteral("! log: %1\n").arg(error));
        logError_ = ok ? QString() : error;
    }

    // Every abandoned request on standard error, counted when more came than the queue
    // holds; link changes; and advice when late answers keep coming.
    void Events() {
        QStringList lines;
        const int64_t dropped = s_.TakeEvents(&lines);
        if (tty_) return; // the screen shows the last one and the counters
        for (const QString& l : std::as_const(lines)) Err(QStringLiteral("! %1\n").arg(l));
        if (dropped > 0)
            Err(QStringLiteral("! %1 more abandoned requests, not shown one by one\n").arg(dropped));
        const bool up = s_.link()->Up();
        if (up != linkUp_)
            Err(QStringLiteral("! %1 link %2\n")
                    .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")),
                         up ? QStringLiteral("up again") : QStringLiteral("down")));
        linkUp_ = up;
        const int64_t late = s_.link()->LateBytes();
        const auto now = Clock::now();
        if (late > lateShown_ && now - lateAdviceTime_ > std::chrono::seconds(10)) {
            Err(QStringLiteral("! %1\n").arg(LateAdvice(s_)));
            lateShown_ = late;
            lateAdviceTime_ = now;
        }
    }

    Session& s_;
    const Options& o_;
    Clock::time_point start_;
    SampleLog* log_;
    QString logError_;
    std::vector<Value> scratch_;
    bool tty_;
    // A good value not confirmed by a read for this long is logged stale (docs/gateway.md,
    // "Quality"): the gateway's default, from the pace of the passes.
    int64_t staleAfterMs_;
    Sample sample_;
    std::vector<TagState> shownStates_;
    std::vector<StationState> shownStations_;
    std::vector<QByteArray> shownValues_;
    bool linkUp_ = true;
    int64_t lastRequests_ = 0;
    Clock::time_point lastTime_ = Clock::now();
    double rate_ = 0;
    int64_t lateShown_ = 0;
    Clock::time_point lateAdviceTime_{};
};

} // namespace

int RunPoll(Session& s, const Options& o, const Job&) {
    std::unique_ptr<SampleLog> log;
    if (!o.logPath.isEmpty()) {
        SampleLog::Settings ls;
        ls.path = o.logPath;
        ls.format = o.logFormat;
        ls.everySample = o.logEvery;
        ls.refreshMs = int64_t(o.logRefreshSeconds * 1000);
        for (size_t i = 0; i < s.tags().size(); ++i) ls.requestsColumn |= s.RequestsOf(int(i)) > 1;
        log = std::make_unique<SampleLog>(ls);
        QString error;
        if (!log->Open(&error)) return Fail(kExitUsage, error);
#if defined(SIGHUP)
        // Log rotation: the file is opened again under its name before the next record.
        std::signal(SIGHUP, SampleLog::OnSignal);
#endif
    }
    s.Start(true);
    std::atomic<bool> stop{false};
    std::atomic<bool> outputClosed{false};
    const auto start = Clock::now();
    Display display(s, o, start, log.get());

    std::thread shower([&] {
        bool ok = display.Begin();
        for (bool last = false; ok;) {
            last = stop.load();
            ok = display.Refresh();
            if (last) break;
            // Sleep in small steps so that the end is seen at once.
            const auto wake = Clock::now() + std::chrono::milliseconds(o.intervalMs);
            while (!stop.load() && Clock::now() < wake)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ok) outputClosed.store(true);
        display.End();
    });

    const auto deadline = o.durationSeconds > 0
                              ? start + std::chrono::microseconds(int64_t(o.durationSeconds * 1e6))
                              : Clock::time_point::max();
    // With --cycle-ms a pass of the plan starts at most that often; otherwise flat out.
    int64_t passes = 0;
    auto cycleStart = Clock::now();
    PollUntil(s, deadline, 0, [&] {
        if (outputClosed.load()) return true;
        if (o.cycleMs > 0 && s.stats().passes.load(std::memory_order_relaxed) != passes) {
            passes = s.stats().passes.load(std::memory_order_relaxed);
            const auto next = cycleStart + std::chrono::milliseconds(o.cycleMs);
            while (!Interrupted() && !outputClosed.load() && Clock::now() < next &&
                   Clock::now() < deadline)
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
            cycleStart = Clock::now();
        }
        return false;
    });
    stop.store(true);
    shower.join();
    const double seconds = Seconds(Clock::now() - start);
    const QString summary = QStringLiteral("talvek-host: %1\n").arg(SummaryLine(s, seconds));
    if (outputClosed.load()) {
        Err(summary);
        return Fail(kExitOutputClosed, QStringLiteral("standard output was closed: polling "
                                                      "stopped"));
    }
    if (display.tty())
        Out(summary);
    else
        Err(summary);
    const QString advice = LateAdvice(s);
    if (!advice.isEmpty()) Err(QStringLiteral("talvek-host: %1\n").arg(advice));
    return kExitOk;
}

} // namespace talvek::host

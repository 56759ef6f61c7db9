// bench: the read plan flat out for a while, and the rate.
#include "commands.h"
#include "link.h"

namespace talvek::host {

int RunBench(Session& s, const Options& o, const Job&) {
    s.Start(true);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::microseconds(int64_t(o.benchSeconds * 1e6));
    // The clock is read before every request (it costs far less than one): against a silent
    // device a request takes a timeout, and the run must end on time all the same.
    while (!Interrupted() && Clock::now() < deadline)
        if (!s.Step()) std::this_thread::yield();
    const double seconds = Seconds(Clock::now() - start);
    bool written = true;
    if (o.json) {
        QJsonObject root = JsonDocument(QStringLiteral("bench"));
        const QJsonObject stats = StatsJson(s, seconds);
        for (auto it = stats.begin(); it != stats.end(); ++it) root[it.key()] = it.value();
        root[QStringLiteral("link")] = s.link()->Describe();
        root[QStringLiteral("framing")] = FramingName(s.settings());
        root[QStringLiteral("variables")] = int(s.tags().size());
        written = PrintJson(root);
    } else {
        // The figure first, as "N requests/s", the way benchmark scripts read it. The mean is
        // the elapsed time over the requests; a pass is the plan's entries once round.
        const int64_t n = s.stats().requests.load();
        written = Out(QStringLiteral("%1 requests/s over %2, %3 framing, %4 plan entries, mean "
                                     "%5 us a request\n")
                          .arg(seconds > 0 ? n / seconds : 0.0, 0, 'f', 0)
                          .arg(s.link()->Describe(), FramingName(s.settings()))
                          .arg(s.stats().planEntries.load())
                          .arg(n > 0 ? seconds * 1e6 / double(n) : 0.0, 0, 'f', 1));
        written &= Out(QStringLiteral("  %1\n").arg(SummaryLine(s, seconds)));
    }
    if (!FlushOut() || !written)
        return Fail(kExitOutputClosed, QStringLiteral("standard output is closed"));
    if (Interrupted()) return kExitInterrupted;
    return s.stats().good.load() > 0 ? kExitOk : kExitIncomplete;
}

} // namespace talvek::host

// read: one pass of the read plan, then every variable with its state.
#include "commands.h"
#include "format.h"
#include "link.h"

#include <QtCore/QJsonArray>

namespace talvek::host {

// Polls until the first pass of the read plan is complete, then takes one reading per tag and
// prints them all, read or not. The results go to standard output, while advice and the reasons
// for an incomplete read go to standard error, so JSON output stays parseable.
int RunRead(Session& s, const Options& o, const Job&) {
    s.Start(true);
    long long bound = o.maxRequests;
    // A positive maxRequests is used as it is. Otherwise the bound is worked out from the plan, so
    // that a device that keeps failing cannot hold the command forever.
    if (bound <= 0) {
        // Every piece of every variable, answered after all its retries, twice over.
        int64_t pieces = 1;
        for (const Tag& t : s.tags()) {
            int64_t first = 0, words = 0;
            WordRange(t, &first, &words);
            // Rounds up to whole blocks: 100 words in blocks of 64 make (100 + 63) / 64 = 2
            // pieces.
            pieces += (words + s.settings().blockWords - 1) / s.settings().blockWords;
        }
        // With that one tag, pieces is 3 because it starts at 1. With 2 retries the bound is 2 * 4
        // * 3 + 10 = 34 requests.
        bound = 2 * (pieces + 1) * (s.settings().retries + 1) + 10;
    }
    const auto start = Clock::now();
    // There is no time limit here. True means only that no interrupt came: the request bound may
    // have ended the polling with the pass still incomplete, so PassComplete is asked again below.
    const bool finished =
        PollUntil(s, Clock::time_point::max(), bound, [&] { return s.PassComplete(); });
    const double seconds = Seconds(Clock::now() - start);
    const int n = int(s.tags().size());
    int notRead = 0;
    std::vector<QByteArray> values(static_cast<size_t>(n));
    std::vector<TagState> states(static_cast<size_t>(n));
    // These vectors run parallel, indexed by tag. rowTags is simply 0 to n-1, the list of tags
    // RequestsNote expects beside the states and requests.
    std::vector<int> requests(static_cast<size_t>(n)), rowTags(static_cast<size_t>(n));
    // State, values and requests of each tag from one reading.
    for (int i = 0; i < n; ++i) {
        Shown shown = ShownReading(s, i);
        states[size_t(i)] = shown.state;
        values[size_t(i)] = shown.values;
        requests[size_t(i)] = shown.requests;
        rowTags[size_t(i)] = i;
        if (states[size_t(i)] != TagState::Good) ++notRead;
    }
    int invalid = 0;
    // Only good readings are checked, so a tag counts in notRead or in invalid but not in both.
    for (int i = 0; i < n; ++i)
        invalid += states[size_t(i)] == TagState::Good &&
                   !HoldsValues(s.tags()[size_t(i)], values[size_t(i)]);
    bool written = true;
    if (o.json) {
        QJsonObject root = JsonDocument(QStringLiteral("read"));
        root[QStringLiteral("link")] = s.link()->Describe();
        root[QStringLiteral("framing")] = FramingName(s.settings());
        root[QStringLiteral("blockWords")] = s.settings().blockWords;
        if (!s.BlockNote().isEmpty()) root[QStringLiteral("blockNote")] = s.BlockNote();
        // Stricter than passComplete, since a pass can complete with some requests abandoned and
        // their variables unread.
        root[QStringLiteral("complete")] = notRead == 0 && invalid == 0 && finished;
        root[QStringLiteral("passComplete")] = s.PassComplete();
        QJsonArray vars;
        for (int i = 0; i < n; ++i)
            vars.append(TagJson(s, i, values[size_t(i)], states[size_t(i)], QString(),
                                requests[size_t(i)]));
        root[QStringLiteral("variables")] = vars;
        QJsonObject stats = StatsJson(s, seconds);
        // The one pass of a read lasts from its first request to its last answer.
        if (s.PassComplete() && s.stats().passes.load() == 0)
            stats[QStringLiteral("passMs")] = s.FirstPassUs() / 1000.0;
        root[QStringLiteral("stats")] = stats;
        written = PrintJson(root);
    } else {
        std::vector<QStringList> rows;
        for (int i = 0; i < n; ++i)
            rows.push_back(
                TableRow(s, i, values[size_t(i)], states[size_t(i)], QString(), requests[size_t(i)]));
        written = Out(RenderTable(TableHeader(s.settings().perStation), rows) +
                      RequestsNote(s, rowTags, states, requests));
    }
    written &= FlushOut();
    const QString advice = LateAdvice(s);
    if (!advice.isEmpty()) Err(QStringLiteral("talvek-host: %1\n").arg(advice));
    // Checked first, so an interrupted read exits as interrupted even if output also failed or
    // variables are missing.
    if (!finished) {
        Err(QStringLiteral("talvek-host: interrupted after %1 requests: %2 of %3 variables read\n")
                .arg(s.stats().requests.load())
                .arg(n - notRead)
                .arg(n));
        return kExitInterrupted;
    }
    if (!written) return Fail(kExitOutputClosed, QStringLiteral("standard output is closed"));
    if (notRead > 0) {
        // The text in brackets tells the two causes apart: the pass ran to its end but gave up on
        // requests, or the request bound stopped it early.
        Err(QStringLiteral("talvek-host: %1 of %2 variables not read (%3)\n")
                .arg(notRead)
                .arg(n)
                .arg(s.PassComplete() ? QStringLiteral("requests abandoned")
                                      : QStringLiteral("pass not completed")));
        if (!s.LastEvent().isEmpty()) Err(QStringLiteral("  last: %1\n").arg(s.LastEvent()));
        if (s.stats().stationsDown.load() > 0 && s.settings().perStation)
            Err(QStringLiteral("  stations: %1\n").arg(StationsText(s)));
        return kExitIncomplete;
    }
    return kExitOk;
}

} // namespace talvek::host

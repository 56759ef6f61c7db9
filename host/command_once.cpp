// once: one-shot reads through the driver's once-read list.
#include "commands.h"
#include "format.h"

#include <QtCore/QJsonArray>

namespace talvek::host {

// Serves the one-shot read command in two steps. PrepareOnce turns each name into a tag index and
// stores it in the job, stopping at the first name that does not resolve. RunOnce queues one read
// per index, polls until they settle or time runs out, and reports each as a JSON object or a
// table row. The order of job.tags carries through to the output.
bool PrepareOnce(const Options& o, std::vector<Tag>* tags, Job* job, QString* error) {
    if (o.arguments.isEmpty()) {
        *error = QStringLiteral("once needs variable names");
        return false;
    }
    for (const QString& a : std::as_const(o.arguments)) {
        int index = -1;
        if (!ResolveName(tags, a, 1, &index, error)) return false;
        job->tags.push_back(index);
    }
    return true;
}

// Starts the session with false, where the commands that run the read plan pass true. ops[i] stays
// the operation of job.tags[i], and the report loop relies on that pairing.
int RunOnce(Session& s, const Options& o, const Job& job) {
    s.Start(false);
    std::vector<int> ops;
    for (int t : job.tags) {
        const int op = s.ReadOnce(t);
        if (op < 0)
            return Fail(kExitUsage, QStringLiteral("the driver refused the address of '%1'")
                                        .arg(s.tags()[size_t(t)].name));
        ops.push_back(op);
    }
    // One deadline covers all the reads together. Fractions of a second count: 2.5 becomes 2500000
    // microseconds.
    const auto deadline = Clock::now() + std::chrono::microseconds(int64_t(o.waitSeconds * 1e6));
    const bool interrupted = !PollUntil(s, deadline, 0, [&] { return s.OpsSettled(); });
    int failures = 0, invalid = 0;
    std::vector<QStringList> rows;
    QJsonArray vars;
    std::vector<TagState> onceStates;
    std::vector<int> onceRequests;
    for (size_t i = 0; i < job.tags.size(); ++i) {
        const Operation& op = s.Op(ops[i]);
        // The one-shot read's answers, as the session took them whole.
        const Shown shown = ShownReading(s, job.tags[i]);
        const QByteArray& values = shown.values;
        // The operation says whether an answer came, and the shown reading says whether its values
        // form a whole. Good needs both.
        TagState state = op.state == Operation::Done     ? TagState::Good
                         : op.state == Operation::Failed ? TagState::Failed
                                                         : TagState::Pending;
        QString detail;
        if (state == TagState::Good && shown.state != TagState::Good) {
            // Answered, but its pieces were not read back to back (a write or an abandoned
            // request came between them): no value the device held as a whole.
            state = TagState::Failed;
            detail = QStringLiteral("answered, but not read whole");
        }
        onceStates.push_back(state);
        onceRequests.push_back(shown.requests);
        // A good reading whose bytes do not hold valid values is counted apart from failures. It
        // clears "complete" in the JSON but leaves the exit code alone.
        if (state == TagState::Good && !HoldsValues(s.tags()[size_t(job.tags[i])], values)) {
            ++invalid;
        } else if (state != TagState::Good) {
            ++failures;
            // A detail set above, for an answer not read whole, is kept.
            if (detail.isEmpty())
                detail = op.state == Operation::Failed ? op.reason
                     : interrupted                 ? QStringLiteral("interrupted")
                                                   : QStringLiteral("no answer in time");
        }
        if (o.json)
            vars.append(TagJson(s, job.tags[i], values, state, detail, shown.requests));
        else
            rows.push_back(TableRow(s, job.tags[i], values, state, detail, shown.requests));
    }
    bool written = true;
    if (o.json) {
        QJsonObject root = JsonDocument(QStringLiteral("once"));
        root[QStringLiteral("complete")] = failures == 0 && invalid == 0 && !interrupted;
        root[QStringLiteral("variables")] = vars;
        written = PrintJson(root);
    } else {
        written = Out(RenderTable(TableHeader(s.settings().perStation), rows) +
                      RequestsNote(s, job.tags, onceStates, onceRequests));
    }
    written &= FlushOut();
    // An interrupt outranks closed output and failed reads in the exit code, but what was gathered
    // has already been printed.
    if (interrupted) {
        Err(QStringLiteral("talvek-host: interrupted: %1 of %2 one-shot reads done\n")
                .arg(int(job.tags.size()) - failures)
                .arg(job.tags.size()));
        return kExitInterrupted;
    }
    if (!written) return Fail(kExitOutputClosed, QStringLiteral("standard output is closed"));
    return failures ? kExitIncomplete : kExitOk;
}

} // namespace talvek::host

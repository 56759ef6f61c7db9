// write: values through SetRegisterData, each acknowledged and read back.
#include "commands.h"
#include "format.h"
#include "talvek_cpu_codes.h"

#include <QtCore/QJsonArray>

namespace talvek::host {

namespace {
QJsonValue NumbersJson(const Tag& t, const QByteArray& bytes) {
    return ValuesJson(t, bytes);
}
} // namespace

// Checks and encodes every argument before RunWrite sends anything, so one bad argument means that
// no value is written. On failure error is set, and the job may already hold the earlier
// arguments.
bool PrepareWrite(const Options& o, std::vector<Tag>* tags, Job* job, QString* error) {
    if (o.arguments.isEmpty()) {
        *error = QStringLiteral("write needs NAME=VALUE arguments");
        return false;
    }
    for (const QString& a : std::as_const(o.arguments)) {
        const int eq = int(a.indexOf(QLatin1Char('=')));
        // Catches both a missing sign (-1) and an empty name (0). Only the first sign splits, so
        // "A=1=2" gives the name "A" and the values "1=2".
        if (eq <= 0) {
            *error = QStringLiteral("'%1' is not NAME=VALUE").arg(a);
            return false;
        }
        const QString values = a.mid(eq + 1);
        WriteArg w;
        // A reference without :COUNT takes as many units as it has values, and must fit in
        // its area with all of them.
        const int units = std::max(1, int(values.split(QLatin1Char(',')).size()));
        if (!ResolveName(tags, a.left(eq), units, &w.tag, error)) return false;
        // Must come before ParseWriteValues, which encodes the values by this tag's valueSpec.
        ApplyDefaultOrder(&(*tags)[size_t(w.tag)].valueSpec, o.order);
        const Tag& t = (*tags)[size_t(w.tag)];
        if (!ParseWriteValues(t, values, &w.bytes, &w.count, error)) return false;
        // The driver keeps one pending write per station, type, address and size: a second
        // one would replace the first.
        for (const WriteArg& other : job->writes) {
            // t and o2 refer into *tags, so they are taken after ResolveName, which is handed the
            // vector to change. Nothing may be added to it while they are in use.
            const Tag& o2 = (*tags)[size_t(other.tag)];
            // Naming the same tag twice is refused whatever the counts. Different tags clash only
            // if station, type, address and count all match, so two writes at one address with
            // counts 2 and 4 both pass.
            if (other.tag == w.tag ||
                (o2.regType == t.regType && o2.address == t.address &&
                 o.settings.StationOf(o2) == o.settings.StationOf(t) && other.count == w.count)) {
                *error = QStringLiteral("'%1' and '%2' write the same address").arg(o2.name, t.name);
                return false;
            }
        }
        job->writes.push_back(w);
    }
    return true;
}

// Runs in three stages: queue all writes and wait, read back the acknowledged ones and wait, then
// judge and print each. ops and readBack are both indexed like writes, so results come out in
// argument order.
int RunWrite(Session& s, const Options& o, const Job& job) {
    const std::vector<WriteArg>& writes = job.writes;
    s.Start(false);
    std::vector<int> ops;
    for (const WriteArg& w : writes) ops.push_back(s.Write(w.tag, w.bytes, w.count));
    // Both waits share this deadline. With a 3 second wait, acknowledgements that take 2 seconds
    // leave 1 for the read-backs.
    const auto deadline = Clock::now() + std::chrono::microseconds(int64_t(o.waitSeconds * 1e6));
    bool interrupted = !PollUntil(s, deadline, 0, [&] { return s.OpsSettled(); });

    // Read back what was acknowledged.
    std::vector<int> readBack(writes.size(), -1);
    if (!interrupted) {
        // Queued only after the writes have settled. Read-backs are made in write mode 2 alone.
        for (size_t i = 0; i < writes.size(); ++i)
            if (s.Op(ops[i]).state == Operation::Done && s.settings().writeMode == 2)
                readBack[i] = s.ReadOnce(writes[i].tag);
        interrupted = !PollUntil(s, deadline, 0, [&] { return s.OpsSettled(); });
    }

    int failures = 0;
    QJsonArray results;
    bool written = true;
    for (size_t i = 0; i < writes.size(); ++i) {
        const WriteArg& w = writes[i];
        const Tag& t = s.tags()[size_t(w.tag)];
        const Operation& op = s.Op(ops[i]);
        // A copy of the tag with the count actually written, so that values are formatted for that
        // many units and the session's own tag stays as it is.
        Tag shown = t;
        shown.count = w.count;
        QString result, detail;
        QByteArray now;
        bool haveReadBack = false;
        // Without a read-back to compare, the result is "local" with the operation's own reason,
        // and it is not counted as a failure.
        if (op.state == Operation::Done && s.settings().writeMode != 2) {
            result = QStringLiteral("local");
            detail = op.reason;
        } else if (op.state == Operation::Done) {
            const bool readBackDone =
                readBack[i] >= 0 && s.Op(readBack[i]).state == Operation::Done;
            if (!readBackDone) {
                result = QStringLiteral("unverified");
                // Three cases: no read-back was queued, it is still pending, or it failed. Each
                // counts as a failure although the write itself was acknowledged.
                detail = readBack[i] < 0 ? QStringLiteral("acknowledged, not read back")
                         : s.Op(readBack[i]).state == Operation::Pending
                             ? QStringLiteral("acknowledged, read-back not answered%1")
                                   .arg(interrupted ? QStringLiteral(" (interrupted)") : QString())
                             : QStringLiteral("acknowledged, read-back failed: ") +
                                   s.Op(readBack[i]).reason;
                ++failures;
            } else {
                haveReadBack = true;
                s.Values(w.tag, &now);
                // The tag may cover more than was written, so only the leading bytes are compared.
                // A reading shorter than the written bytes is left short and therefore differs.
                now.truncate(w.bytes.size());
                // Compares raw bytes, not the decimal text, so a difference hidden by formatting
                // still shows.
                if (now == w.bytes) {
                    result = QStringLiteral("ok");
                    detail =
                        QStringLiteral("acknowledged, read back %1").arg(DecimalText(shown, now));
                } else {
                    result = QStringLiteral("differs");
                    detail = QStringLiteral("acknowledged, but read back %1")
                                 .arg(DecimalText(shown, now));
                    ++failures;
                }
            }
        } else {
            // A cut write whose later pieces were not acknowledged: the words it names reached
            // the device, the others may not have; the device holds neither value as a whole.
            result = op.partlyWritten ? QLatin1String(Operation::kPartlyWritten)
                                      : QStringLiteral("failed");
            // The operation's own outcome comes first. Only a write still pending is explained by
            // the interrupt or, failing that, by the deadline.
            if (op.state != Operation::Pending)
                detail = op.Detail();
            else if (interrupted)
                detail = op.acked > 0 ? QStringLiteral("interrupted: %1 of %2 requests "
                                                       "acknowledged")
                                            .arg(op.acked)
                                            .arg(op.pieces)
                                      : QStringLiteral("interrupted: not acknowledged (it may "
                                                       "have reached the device)");
            else
                detail = QStringLiteral("no acknowledgement in %1 s").arg(o.waitSeconds);
            ++failures;
        }
        if (o.json) {
            QJsonObject r;
            r[QStringLiteral("name")] = t.name;
            r[QStringLiteral("type")] = TypeName(t.regType);
            r[QStringLiteral("address")] = t.addressText;
            r[QStringLiteral("station")] = o.settings.StationOf(t);
            if (t.Typed()) {
                r[QStringLiteral("dataType")] = DataTypeName(t.valueSpec.type, t.valueSpec.stringLength);
                r[QStringLiteral("unit")] = t.valueSpec.unit;
            }
            r[QStringLiteral("written")] = NumbersJson(shown, w.bytes);
            // Null unless a read-back was answered. It is also filled for "differs", so the reader
            // sees what the device returned.
            r[QStringLiteral("readBack")] =
                haveReadBack ? NumbersJson(shown, now) : QJsonValue(QJsonValue::Null);
            r[QStringLiteral("result")] = result;
            r[QStringLiteral("detail")] = detail;
            // An abandoned write: the library's code, by number, name and text.
            if (op.state == Operation::Failed && op.code != 0) {
                r[QStringLiteral("code")] = op.code;
                r[QStringLiteral("codeName")] = QLatin1String(talvek::cpu::CodeName(op.code));
                r[QStringLiteral("codeText")] = QLatin1String(talvek::cpu::CodeText(op.code));
            }
            results.append(r);
        } else {
            const QString hex = HexText(shown, w.bytes);
            // Text lines go out one by one, while JSON results are collected for a single
            // document. The &= remembers any failed write without stopping the loop.
            written &= Out(QStringLiteral("%1 = %2%3: %4 (%5)\n")
                               .arg(t.name, DecimalText(shown, w.bytes),
                                    hex.isEmpty() ? QString()
                                                  : QStringLiteral(" [") + hex + QLatin1Char(']'),
                                    result, detail));
        }
    }
    if (o.json) {
        QJsonObject root = JsonDocument(QStringLiteral("write"));
        root[QStringLiteral("complete")] = failures == 0 && !interrupted;
        root[QStringLiteral("writes")] = results;
        written &= PrintJson(root);
    }
    written &= FlushOut();
    if (interrupted) {
        // Every result other than "ok" and "local" counts as a failure, so 4 writes with 1 failure
        // read as 3 of 4 confirmed.
        Err(QStringLiteral("talvek-host: interrupted: %1 of %2 writes confirmed\n")
                .arg(int(writes.size()) - failures)
                .arg(writes.size()));
        return kExitInterrupted;
    }
    if (!written) return Fail(kExitOutputClosed, QStringLiteral("standard output is closed"));
    return failures ? kExitIncomplete : kExitOk;
}

} // namespace talvek::host

/*
 * Answers a link's requests from a simulated device in the same process, so that code written
 * against Link runs with no line attached. MakeSimLink turns the setting texts into device
 * options, builds the link from them, then loads the initial memory into the device that the link
 * owns; the first setting that fails ends it with a message and no link. After that each Transact
 * hands one frame to the device and sleeps on the calling thread as long as the answer takes. In a
 * build without the simulator the same two functions give no link and no device.
 */
#include "sim_link.h"

#if defined(TALVEK_RUNTIME_HAVE_SIM)
#include "sim_core.h"

#include <QtCore/QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#endif

namespace talvek::runtime {

#if defined(TALVEK_RUNTIME_HAVE_SIM)

namespace {

using Clock = std::chrono::steady_clock;

// Feeds each request to the simulated device and takes its answer as if it had come over a
// line: an answer that is dropped, late or cut short costs the answer timeout, as it would.
class SimLink final : public Link {
public:
    // A negative timeout selects the fallback, kAllowanceUs cut to whole milliseconds. SetClock is
    // called in the body because start_ is declared after device_ and so is initialised after it;
    // the lambda holds its own copy of start_, not a pointer to the link.
    SimLink(const sim::Options& options, const LinkTiming& timing)
        : device_(options),
          timeoutMs_(timing.timeoutMs >= 0 ? timing.timeoutMs
                                           : int(AnswerWindow::kAllowanceUs / 1000)),
          start_(Clock::now()) {
        // The device reads the time itself when it serves a request.
        device_.SetClock([start = start_] {
            // Microseconds since the link was made, on a monotonic clock: a change of the system
            // time does not disturb the device.
            return int64_t(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        });
    }

    sim::Device& device() { return device_; }

    bool Open(QString*) override { return true; }

    int Transact(const QByteArray& frame, int expected, QByteArray* answer) override {
        // replies_ is kept from call to call, so count, not the size of replies_, says whether
        // this request was answered. Only the first reply is used.
        size_t count = 0;
        device_.Feed(reinterpret_cast<const uint8_t*>(frame.constData()), size_t(frame.size()),
                     replies_, count);
        // The line goes quiet after each request: a partial frame will not complete.
        if (device_.HasPartial()) device_.Idle(replies_, count);
        Emit(LinkEvent::RequestSent, frame.constData(), int(frame.size()));
        // An answer later than the timeout is lost here: the device in process has no line on
        // which it could still arrive.
        if (count == 0 || replies_[0].delayMs >= timeoutMs_) {
            // With a timeout of 200 ms a delay of 200 is already lost, while one of 199 is
            // delivered.
            Wait(timeoutMs_);
            Emit(LinkEvent::Timeout);
            answer->resize(0);
            return 0;
        }
        const sim::Reply& r = replies_[0];
        // With a timeout of 200 ms, an answer of 12 bytes where 20 are expected, delayed by 50,
        // sleeps 50 ms here and the other 150 below before it is handed over.
        if (r.delayMs > 0) Wait(r.delayMs);
        // Bytes past kMaxAnswer are cut off, and the checks below go by the cut length.
        const int got = int(std::min<size_t>(r.bytes.size(), size_t(kMaxAnswer)));
        // A short answer is only known to be complete when the timeout has passed.
        if (expected > 0 && got < expected) Wait(timeoutMs_ - r.delayMs);
        answer->resize(got);
        if (got > 0) std::memcpy(answer->data(), r.bytes.data(), size_t(got));
        if (got > 0) Emit(LinkEvent::BytesReceived, answer->constData(), got);
        // A short answer is reported twice, as bytes and then as a timeout, and its bytes are
        // still returned. With `expected` at 0 or less the length is not checked.
        if (expected > 0 && got < expected) Emit(LinkEvent::Timeout);
        return got;
    }

    QString Describe() const override { return QStringLiteral("built-in simulator"); }

private:
    static void Wait(int ms) {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    sim::Device device_;
    std::vector<sim::Reply> replies_;
    int timeoutMs_;
    Clock::time_point start_;
};

// One KIND=VALUE item of --sim-fault, as talvek-sim takes them as options.
bool ParseFaultSetting(const QString& item, sim::FaultOptions* f, uint64_t* seed, QString* why) {
    // ParseFault passes only items that contain '=', so eq is not -1 here. The first '=' splits
    // the item; a later one stays in the value and fails as a number.
    const int eq = int(item.indexOf(QLatin1Char('=')));
    const QString key = item.left(eq).trimmed();
    const QString value = item.mid(eq + 1).trimmed();
    bool ok = false;
    if (key == QStringLiteral("delay-ms") || key == QStringLiteral("offline-requests")) {
        const int n = value.toInt(&ok);
        if (!ok || n < 1) {
            *why = QStringLiteral("%1 wants a number above 0, not '%2'").arg(key, value);
            return false;
        }
        (key == QStringLiteral("delay-ms") ? f->delayMs : f->offlineRequests) = n;
        return true;
    }
    if (key == QStringLiteral("seed")) {
        *seed = value.toULongLong(&ok);
        // 0 is a valid seed. A failed conversion has already stored 0 in *seed, which does no harm
        // because MakeSimLink drops its options on a refusal.
        if (!ok) *why = QStringLiteral("seed wants a number, not '%1'").arg(value);
        return ok;
    }
    // The remaining kinds are all probabilities and share one range check; null marks an unknown
    // key.
    double* target = key == QStringLiteral("drop")       ? &f->drop
                     : key == QStringLiteral("corrupt")  ? &f->corrupt
                     : key == QStringLiteral("truncate") ? &f->truncate
                     : key == QStringLiteral("stray")    ? &f->stray
                     : key == QStringLiteral("garbage")  ? &f->garbage
                     : key == QStringLiteral("delay")    ? &f->delay
                     : key == QStringLiteral("offline")  ? &f->offline
                                                         : nullptr;
    if (!target) {
        *why = QStringLiteral("unknown fault '%1' (drop, corrupt, truncate, stray, garbage, "
                              "delay, offline, delay-ms, offline-requests, seed)")
                   .arg(key);
        return false;
    }
    // The range test below is written as a negation so that NaN, for which every comparison is
    // false, is refused too.
    const double p = value.toDouble(&ok);
    if (!ok || !(p >= 0 && p <= 1)) {
        *why = QStringLiteral("%1 wants a probability from 0 to 1, not '%2'").arg(key, value);
        return false;
    }
    *target = p;
    return true;
}

// A --sim-fault value: comma-separated KIND=VALUE settings (drop=0.1,corrupt=0.1) and items
// of a fault script (drop:5-7,offline:1:100-200), in any mix.
bool ParseFault(const QString& text, sim::FaultOptions* f, uint64_t* seed, QString* error) {
    QStringList script;
    // Empty parts are kept by the split, so an empty text or a trailing comma, as in "drop=0.1,",
    // is refused as an empty item.
    for (const QString& item : text.split(QLatin1Char(','))) {
        QString why;
        if (item.trimmed().isEmpty()) {
            why = QStringLiteral("empty item");
        } else if (item.contains(QLatin1Char('='))) {
            if (ParseFaultSetting(item, f, seed, &why)) continue;
        } else {
            // Script items are only collected here and parsed together after the loop, so a bad
            // KIND=VALUE item is reported before a bad script item, wherever it stands.
            script << item.trimmed();
            continue;
        }
        *error = QStringLiteral("--sim-fault '%1': %2").arg(text, why);
        return false;
    }
    if (script.isEmpty()) return true;
    std::vector<sim::ScriptFault> items;
    std::string why;
    if (!sim::ParseFaultScript(script.join(QLatin1Char(',')).toStdString(), items, &why)) {
        *error = QStringLiteral("--sim-fault '%1': %2").arg(text, QString::fromStdString(why));
        return false;
    }
    // Appended, not assigned: the script items of several --sim-fault values add up, while a
    // probability given twice keeps the last value.
    f->script.insert(f->script.end(), items.begin(), items.end());
    return true;
}

} // namespace

std::unique_ptr<Link> MakeSimLink(const SimSettings& settings, const LinkTiming& timing,
                                  QString* error) {
    sim::Options options;
    options.defaultStation = settings.station;
    for (const QString& f : settings.faults)
        if (!ParseFault(f, &options.faults, &options.seed, error)) return nullptr;
    for (const QString& l : settings.live) {
        sim::LiveValue live;
        std::string why;
        if (!sim::ParseLiveValue(l.toStdString(), live, &why)) {
            *error = QStringLiteral("--sim-live '%1': %2").arg(l, QString::fromStdString(why));
            return nullptr;
        }
        options.live.push_back(live);
    }
    // The link has to exist before the memory is read, since the text is loaded straight into its
    // device. A failure below destroys it again on return.
    auto link = std::make_unique<SimLink>(options, timing);
    if (!settings.memoryFile.isEmpty()) {
        QFile file(settings.memoryFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--sim-memory %1: cannot open: %2")
                         .arg(settings.memoryFile, file.errorString());
            return nullptr;
        }
        std::string why;
        if (!sim::LoadMemoryText(link->device(), file.readAll().toStdString(), &why)) {
            *error = QStringLiteral("--sim-memory %1: %2")
                         .arg(settings.memoryFile, QString::fromStdString(why));
            return nullptr;
        }
    }
    return link;
}

// The cast yields null for a null link as well as for another kind of link. The device is a member
// of the link, so the pointer must not outlive it.
sim::Device* SimDevice(Link* link) {
    auto* sim = dynamic_cast<SimLink*>(link);
    return sim ? &sim->device() : nullptr;
}

#else

std::unique_ptr<Link> MakeSimLink(const SimSettings&, const LinkTiming&, QString* error) {
    *error = QStringLiteral("this build has no built-in simulator: give --tcp HOST:PORT or "
                            "--serial DEVICE");
    return nullptr;
}

sim::Device* SimDevice(Link*) {
    return nullptr;
}

#endif

} // namespace talvek::runtime

/*
 * Puts a simulated device behind the host's Link interface, so that requests are answered inside
 * the process with the timing of a real line. MakeSimLink turns the settings into simulator
 * options, builds the link from them and then loads the memory file into its device. From there
 * Transact carries each request: it feeds the frame to the device, sleeps as long as the answer
 * would have taken and copies the first reply out. SimDevice gives access to the device behind
 * such a link. Built without TALVEK_HOST_HAVE_SIM, the factory only reports an error and SimDevice
 * returns null.
 */
#include "sim_link.h"

#if defined(TALVEK_HOST_HAVE_SIM)
#include "sim_core.h"

#include <QtCore/QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#endif

namespace talvek::host {

#if defined(TALVEK_HOST_HAVE_SIM)

namespace {

using Clock = std::chrono::steady_clock;

// Feeds each request to the simulated device and takes its answer as if it had come over a
// line: an answer that is dropped, late or cut short costs the answer timeout, as it would.
class SimLink final : public Link {
public:
    SimLink(const sim::Options& options, int timeoutMs)
        : device_(options), timeoutMs_(timeoutMs), start_(Clock::now()) {}

    sim::Device& device() { return device_; }

    bool Open(QString*) override { return true; }

    int Transact(const QByteArray& frame, int expected, QByteArray* answer) override {
        // The device has no clock of its own here: before each request it is told the milliseconds
        // since the link was built, from a clock that never runs backwards.
        device_.SetTimeMs(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
        size_t count = 0;
        device_.Feed(reinterpret_cast<const uint8_t*>(frame.constData()), size_t(frame.size()),
                     replies_, count);
        // The line goes quiet after each request: a partial frame will not complete.
        if (device_.HasPartial()) device_.Idle(replies_, count);
        // The count, not the size of replies_, tells whether the first entry belongs to this
        // request. A delay equal to the timeout is already too late: with a timeout of 200, a
        // reply delayed by 200 ms gives 0 bytes after 200 ms.
        if (count == 0 || replies_[0].delayMs >= timeoutMs_) {
            Wait(timeoutMs_);
            answer->resize(0);
            return 0;
        }
        const sim::Reply& r = replies_[0];
        // The delay is slept first and a short answer sleeps only the rest below, so the two add
        // up to one timeout: 30 ms and then 170 ms of 200.
        if (r.delayMs > 0) Wait(r.delayMs);
        const int got = int(std::min<size_t>(r.bytes.size(), size_t(kMaxAnswer)));
        // A short answer is only known to be complete when the timeout has passed.
        if (expected > 0 && got < expected) Wait(timeoutMs_ - r.delayMs);
        answer->resize(got);
        if (got > 0) std::memcpy(answer->data(), r.bytes.data(), size_t(got));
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

// Text without '=' is a fault script, anything else is split at its first '='. Each false return
// leaves a message in `error`.
bool ParseFault(const QString& text, sim::FaultOptions* f, uint64_t* seed, QString* error) {
    const int eq = int(text.indexOf(QLatin1Char('=')));
    if (eq < 0) {
        std::vector<sim::ScriptFault> script;
        std::string why;
        if (!sim::ParseFaultScript(text.toStdString(), script, &why)) {
            *error = QStringLiteral("--sim-fault '%1': %2").arg(text, QString::fromStdString(why));
            return false;
        }
        // Scripts from several options add up in the order given, whereas a repeated key such as
        // drop=P replaces the earlier value.
        f->script.insert(f->script.end(), script.begin(), script.end());
        return true;
    }
    const QString key = text.left(eq).trimmed();
    const QString value = text.mid(eq + 1).trimmed();
    bool ok = false;
    if (key == QStringLiteral("delay-ms") || key == QStringLiteral("offline-requests")) {
        const int n = value.toInt(&ok);
        if (!ok || n < 1) {
            *error = QStringLiteral("--sim-fault '%1': %2 wants a number above 0").arg(text, key);
            return false;
        }
        (key == QStringLiteral("delay-ms") ? f->delayMs : f->offlineRequests) = n;
        return true;
    }
    if (key == QStringLiteral("seed")) {
        *seed = value.toULongLong(&ok);
        if (!ok) *error = QStringLiteral("--sim-fault '%1': seed wants a number").arg(text);
        return ok;
    }
    double* target = key == QStringLiteral("drop")       ? &f->drop
                     : key == QStringLiteral("corrupt")  ? &f->corrupt
                     : key == QStringLiteral("truncate") ? &f->truncate
                     : key == QStringLiteral("stray")    ? &f->stray
                     : key == QStringLiteral("garbage")  ? &f->garbage
                     : key == QStringLiteral("delay")    ? &f->delay
                     : key == QStringLiteral("offline")  ? &f->offline
                                                         : nullptr;
    // An unknown key leaves `target` null and shares the message with a bad number. The range test
    // is written as a negation so that a NaN, which fails both comparisons, is refused too.
    const double p = value.toDouble(&ok);
    if (!target || !ok || !(p >= 0 && p <= 1)) {
        *error = QStringLiteral("--sim-fault '%1': expected KIND=P with KIND drop, corrupt, "
                                "truncate, stray, garbage, delay or offline and P from 0 to 1, "
                                "delay-ms=MS, offline-requests=N, seed=N, or a fault script")
                     .arg(text);
        return false;
    }
    *target = p;
    return true;
}

} // namespace

std::unique_ptr<Link> MakeSimLink(const SimSettings& settings, int timeoutMs, QString* error) {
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
    // The device is constructed from the options, so all of them must be filled in by now; the
    // memory file needs the finished device and comes after.
    auto link = std::make_unique<SimLink>(options, timeoutMs);
    if (!settings.memoryFile.isEmpty()) {
        QFile file(settings.memoryFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--sim-memory %1: cannot open: %2")
                         .arg(settings.memoryFile, file.errorString());
            return nullptr;
        }
        std::string why;
        // On failure the link is destroyed with its device, so a partly loaded memory never
        // reaches the caller.
        if (!sim::LoadMemoryText(link->device(), file.readAll().toStdString(), &why)) {
            *error = QStringLiteral("--sim-memory %1: %2")
                         .arg(settings.memoryFile, QString::fromStdString(why));
            return nullptr;
        }
    }
    return link;
}

// Null for a null link or one of another kind. The device is a member of the link, so the pointer
// must not outlive it.
sim::Device* SimDevice(Link* link) {
    auto* sim = dynamic_cast<SimLink*>(link);
    return sim ? &sim->device() : nullptr;
}

#else

std::unique_ptr<Link> MakeSimLink(const SimSettings&, int, QString* error) {
    *error = QStringLiteral("this build has no built-in simulator: give --tcp HOST:PORT or "
                            "--serial DEVICE");
    return nullptr;
}

sim::Device* SimDevice(Link*) {
    return nullptr;
}

#endif

} // namespace talvek::host

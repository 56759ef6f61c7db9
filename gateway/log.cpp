#include "log.h"

#include <QtCore/QHash>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <cerrno>
#include <unistd.h>

namespace talvek::gateway {

namespace {

// Lines waiting for stderr at most; beyond, lines are dropped.
constexpr size_t kQueueLines = 2000;
// A warning or error with the same text is written at most this often.
constexpr int64_t kRepeatMs = 10000;
// Texts remembered for the repeat limit; the table starts afresh beyond.
constexpr size_t kRepeatTexts = 512;

std::atomic<int> maxLevel{kInfo};

bool UnderJournal() {
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray Format(int level, const QByteArray& text) {
    QByteArray line;
    line.reserve(text.size() + 32);
    if (UnderJournal()) {
        line += '<';
        line += QByteArray::number(level);
        line += '>';
    } else {
        line += "talvek-gateway: ";
        line += level <= kError ? "error: " : level == kWarning ? "warning: " : "";
    }
    line += text;
    line += '\n';
    return line;
}

struct Repeat {
    int64_t lastMs = 0;
    int64_t held = 0;
};

// Lives for the whole process: the writer thread is never joined, and must find it intact
// also while static objects are being destroyed at exit.
struct Writer {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<QByteArray> lines;
    bool writing = false;
    uint64_t dropped = 0, droppedReported = 0;
    QHash<QString, Repeat> repeats;
    bool started = false;

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !lines.empty() || dropped != droppedReported; });
            QByteArray out;
            while (!lines.empty() && out.size() < 65536) {
                out += lines.front();
                lines.pop_front();
            }
            if (dropped != droppedReported) {
                out += Format(kWarning, QByteArray::number(qulonglong(dropped - droppedReported)) +
                                            " log lines dropped: stderr did not take them");
                droppedReported = dropped;
            }
            writing = true;
            lock.unlock();
            WriteAll(out);
            lock.lock();
            writing = false;
            if (lines.empty()) idle.notify_all();
        }
    }

    static void WriteAll(const QByteArray& out) {
        const char* p = out.constData();
        size_t left = size_t(out.size());
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return; // stderr closed: nothing more to do
            p += n;
            left -= size_t(n);
        }
    }
};

Writer& TheWriter() {
    static Writer* w = new Writer; // never freed, see above
    return *w;
}

} // namespace

void SetLogLevel(int level) {
    maxLevel.store(level);
}

bool LogEnabled(int level) {
    return level <= maxLevel.load(std::memory_order_relaxed);
}

void Log(int level, const QString& text) {
    if (!LogEnabled(level)) return;
    Writer& w = TheWriter();
    QByteArray body = text.toUtf8();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (level <= kWarning) {
        const int64_t now = NowMs();
        if (size_t(w.repeats.size()) >= kRepeatTexts && !w.repeats.contains(text)) w.repeats.clear();
        auto it = w.repeats.find(text);
        if (it != w.repeats.end() && now - it->lastMs < kRepeatMs) {
            ++it->held;
            return;
        }
        Repeat& r = w.repeats[text];
        if (r.held > 0)
            body += " (" + QByteArray::number(qlonglong(r.held)) + " more in the last " +
                    QByteArray::number(qlonglong((now - r.lastMs) / 1000)) + " s not logged)";
        r.lastMs = now;
        r.held = 0;
    }
    if (w.lines.size() >= kQueueLines) {
        ++w.dropped;
        return;
    }
    w.lines.push_back(Format(level, body));
    if (!w.started) {
        w.started = true;
        std::thread([&w] { w.Run(); }).detach();
    }
    w.wake.notify_one();
}

void FlushLog(int timeoutMs) {
    Writer& w = TheWriter();
    std::unique_lock<std::mutex> lock(w.mutex);
    w.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&w] {
        return (w.lines.empty() && !w.writing && w.dropped == w.droppedReported) || !w.started;
    });
}

uint64_t LogDropped() {
    Writer& w = TheWriter();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.dropped;
}

} // namespace talvek::gateway

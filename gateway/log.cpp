#include "log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace talvek::gateway {

namespace {
std::atomic<int> maxLevel{kInfo};
std::mutex logMutex;

bool UnderJournal() {
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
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
    const QByteArray line = text.toUtf8();
    std::lock_guard<std::mutex> lock(logMutex);
    if (UnderJournal()) {
        std::fprintf(stderr, "<%d>%s\n", level, line.constData());
    } else {
        const char* word = level <= kError ? "error: " : level == kWarning ? "warning: " : "";
        std::fprintf(stderr, "talvek-gateway: %s%s\n", word, line.constData());
    }
    std::fflush(stderr);
}

} // namespace talvek::gateway

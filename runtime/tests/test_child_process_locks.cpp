// A child process started by a test leaves the test thread's mutexes seen as mutexes. In the
// ThreadSanitizer build, QProcess's vfork-style start once left the sanitizer ignoring every
// lock the starting thread took afterwards, so that data a mutex guards was reported as raced
// (tests/tsan_clone.cpp). Elsewhere this is a plain handoff under a mutex.
#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

TEST(ChildProcess, TheStartingThreadsLocksStillOrderItsWrites) {
    // A process that has had other threads: a child of a single thread was not affected.
    std::thread([] {}).join();
    QProcess child;
    child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    ASSERT_TRUE(child.waitForFinished(20000));
    ASSERT_EQ(child.exitCode(), 0);

    // Only the mutex orders the write before the read: the flag is relaxed, which orders nothing.
    std::mutex m;
    int guarded = 0;
    std::atomic<bool> written{false};
    int seen = -1;
    std::thread reader([&] {
        while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
        std::lock_guard<std::mutex> lock(m);
        seen = guarded;
    });
    {
        std::lock_guard<std::mutex> lock(m);
        guarded = 7;
    }
    written.store(true, std::memory_order_relaxed);
    reader.join();
    EXPECT_EQ(seen, 7);
}

} // namespace

// Small pieces the gateway's threads share: a monotonic clock in milliseconds, and an eventfd
// that wakes a thread sleeping in poll().
#ifndef TALVEK_GATEWAY_WAKE_H
#define TALVEK_GATEWAY_WAKE_H

#include <chrono>
#include <cstdint>

namespace talvek::gateway {

inline int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Wake();  // any thread
    void Drain(); // the sleeping thread, after poll() said it is readable

private:
    int fd_ = -1;
};

} // namespace talvek::gateway

#endif

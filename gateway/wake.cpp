#include "wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace talvek::gateway {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFd::~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Wake() {
    const uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
        // Full counter or closed: a wake is pending anyway.
    }
}

void WakeFd::Drain() {
    uint64_t v = 0;
    if (fd_ >= 0 && ::read(fd_, &v, sizeof v) < 0) {
        // Nothing to read: already drained.
    }
}

} // namespace talvek::gateway

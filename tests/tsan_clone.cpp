// Test programs of the ThreadSanitizer build only: a child started with clone(CLONE_VM |
// CLONE_VFORK), as QProcess starts its children with Qt 6 on Linux, becomes a child of its own
// memory, as ThreadSanitizer makes of vfork.
//
// The sanitizer's clone wrapper does its bookkeeping for the child inside the child. With
// CLONE_VM the child runs in the parent's memory, on the calling thread's sanitizer state, so
// that bookkeeping (locks let go twice, the other threads' records reset, "ignore every lock
// from now on" for a child of a process with threads) lands in the parent: after the first
// QProcess::start the sanitizer no longer sees the test thread's mutex locks, and reports data
// that a mutex guards as raced.
//
// QProcess's child code also runs under fork (its fallback where pidfds are missing): it
// reports to the parent through a pipe, not through shared memory.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" __attribute__((visibility("default"))) int clone(int (*fn)(void*), void* stack, int flags,
                                                            void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    pid_t* parentTid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    pid_t* childTid = va_arg(ap, pid_t*);
    va_end(ap);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    // The next definition after this program's: the sanitizer's wrapper.
    static const Clone next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && !(flags & CLONE_THREAD)) flags &= ~(CLONE_VM | CLONE_VFORK);
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}

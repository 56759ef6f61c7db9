// The commands of talvek-host: each checks its arguments first (nothing is polled on a usage
// error), then runs against a started link and driver.
#ifndef TALVEK_HOST_COMMANDS_H
#define TALVEK_HOST_COMMANDS_H

#include "cli.h"
#include "report.h"
#include "session.h"
#include "tags.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <thread>
#include <vector>

namespace talvek::host {

// The tool is built on the runtime; its names are used as the tool's own.
using namespace talvek::runtime;

struct WriteArg {
    int tag;
    QByteArray bytes;
    int count;
};

// What a command's arguments asked for, once checked.
struct Job {
    std::vector<WriteArg> writes; // write
    std::vector<int> tags;        // once: the variables to read
};

struct Command {
    const char* name;
    // Checks the arguments against the variables, adding those they name (TYPE@ADDRESS);
    // false with a message on a usage error.
    bool (*prepare)(const Options& o, std::vector<Tag>* tags, Job* job, QString* error);
    int (*run)(Session& s, const Options& o, const Job& job);
    // Keeps trying to connect when the link cannot be opened at the start (TCP).
    bool waitsForLink;
};

// The command of that name, null for none.
const Command* FindCommand(const QString& name);

// Polls until `done` says so, the deadline passes, `maxRequests` requests have gone out, or
// Ctrl-C. False when interrupted. The deadline is checked before every request.
template <typename Done>
bool PollUntil(Session& s, Clock::time_point deadline, long long maxRequests, Done done) {
    long long n = 0;
    while (!Interrupted()) {
        if (done()) return true;
        if (maxRequests > 0 && n >= maxRequests) return true;
        if (Clock::now() >= deadline) return true;
        if (!s.Step()) {
            // Nothing to send: the pass is complete and nothing waits.
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++n;
    }
    return false;
}

// Finds a variable by name, or makes one of a TYPE@ADDRESS[:COUNT] reference covering
// `defaultCount` units when it gives no count.
bool ResolveName(std::vector<Tag>* tags, const QString& name, int defaultCount, int* index,
                 QString* error);

bool PrepareNothing(const Options& o, std::vector<Tag>* tags, Job* job, QString* error);
bool PrepareBench(const Options& o, std::vector<Tag>* tags, Job* job, QString* error);
bool PrepareWrite(const Options& o, std::vector<Tag>* tags, Job* job, QString* error);
bool PrepareOnce(const Options& o, std::vector<Tag>* tags, Job* job, QString* error);
int RunRead(Session& s, const Options& o, const Job& job);
int RunPoll(Session& s, const Options& o, const Job& job);
int RunBench(Session& s, const Options& o, const Job& job);
int RunWrite(Session& s, const Options& o, const Job& job);
int RunOnce(Session& s, const Options& o, const Job& job);

} // namespace talvek::host

#endif

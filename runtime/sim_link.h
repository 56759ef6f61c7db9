// The simulator as a link inside the host tool's own process.
#ifndef TALVEK_RUNTIME_SIM_LINK_H
#define TALVEK_RUNTIME_SIM_LINK_H

#include "link.h"

#include <QtCore/QStringList>

namespace talvek::sim {
class Device;
}

namespace talvek::runtime {

struct SimSettings {
    QStringList faults; // --sim-fault values, comma-separated: KIND=P, delay-ms=MS,
                        // offline-requests=N, seed=N, and fault-script items
                        // (drop:5-7,offline:1:10-20,...)
    QString memoryFile; // --sim-memory: initial memory, "h:100 = 0x1234" lines
    QStringList live;   // --sim-live: live values, counter:h:100 and the like
    int station = 1;    // station of ASCII requests
};

// Null with a message when the simulator cannot be made (a bad setting, or a build without
// the simulator).
std::unique_ptr<Link> MakeSimLink(const SimSettings& settings, const LinkTiming& timing,
                                  QString* error);

// The simulated device behind a link that MakeSimLink made, null for any other link: its memory
// and its counters, for tests. Only while the link does not transact on another thread.
sim::Device* SimDevice(Link* link);

} // namespace talvek::runtime

#endif

// The simulator as a link inside the host tool's own process.
#ifndef TALVEK_HOST_SIM_LINK_H
#define TALVEK_HOST_SIM_LINK_H

#include "link.h"

#include <QtCore/QStringList>

namespace talvek::host {

// `faults`: the --sim-fault values. Null with a message when the simulator cannot be made
// (a bad fault, or a build without the simulator).
std::unique_ptr<Link> MakeSimLink(const QStringList& faults, bool perStation, int timeoutMs,
                                  QString* error);

} // namespace talvek::host

#endif

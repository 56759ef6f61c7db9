// The gateway's side of the fuzz targets: one link with a tag of every data type (and plain
// words and bits, and a read-only tag), shown on the Modbus tables, for the targets that take
// requests and values from outside.
#ifndef TALVEK_FUZZ_GATEWAY_H
#define TALVEK_FUZZ_GATEWAY_H

#include "config.h"
#include "link_runner.h"

#include <vector>

namespace talvek::gateway {

// Built once, with the gateway's log quietened to errors.
const GatewayConfig& FuzzPlantConfig();
// Links that are never started: writes queue (up to their limit) and are never carried out.
const std::vector<LinkRunner*>& FuzzPlantLinks();

} // namespace talvek::gateway

#endif

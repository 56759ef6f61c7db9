// Transport of the talvek-sim program: a TCP listener or a pseudo-terminal around a Device.
#pragma once

#include "sim_core.h"

#include <cstdio>
#include <string>

namespace talvek {
namespace sim {

struct ServerConfig {
    bool pty = false; // serve a pseudo-terminal instead of TCP
    std::string host = "127.0.0.1";
    int port = 0;     // 0: the system picks one
    int idleMs = 500; // a partial frame this long without new bytes is given up
    bool verbose = false;
};

// Serves until SIGINT or SIGTERM; prints "listening on HOST:PORT" or "pty PATH" on out first.
// Returns the process exit code (0, or 1 when the listener or the terminal cannot be set up,
// with a message on err).
int RunServer(Device& device, const ServerConfig& config, std::FILE* out, std::FILE* err);

} // namespace sim
} // namespace talvek

// Transport of the talvek-sim program: TCP clients, a pseudo-terminal and a serial line around
// one Device, served together by one poll() loop.
#pragma once

#include "sim_core.h"

#include <cstdio>
#include <string>
#include <vector>

namespace talvek {
namespace sim {

// Character format of a serial line. On --serial it is set through termios; on TCP and the
// pseudo-terminal a baud rate paces the answers as such a line would.
struct LineSettings {
    int baud = 0;      // 0: no pacing (TCP, pty); a serial line defaults to 9600
    char parity = 'N'; // 'N', 'E' or 'O'
    int dataBits = 8;  // 5..8
    int stopBits = 1;  // 1 or 2
    // Bits on the wire per character: start bit, data bits, parity bit, stop bits.
    int BitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    // "9600 8N1"
    std::string Describe() const;
};

// True when termios has a speed constant for this rate.
bool SerialSpeedSupported(int baud);

struct ServerConfig {
    bool tcp = false;
    std::string host = "127.0.0.1";
    int port = 0;       // 0: the system picks one
    bool pty = false;   // serve a pseudo-terminal
    std::string serial; // serve this serial device (empty: none)
    LineSettings line;
    int idleMs = 500;    // a partial frame this long without new bytes is given up
    int maxClients = 64; // TCP connections served at once; more wait in the backlog
    bool verbose = false;
    // Printed on out after the links' lines, before serving (the web console's address).
    std::vector<std::string> moreLines;
};

// Sets up every link of the configuration, then prints one line for each on out
// ("listening on HOST:PORT", "pty PATH", "serial PATH 9600 8N1"), then config.moreLines, and serves
// until SIGINT or SIGTERM. Returns the process exit code: 0 after a signal, 1 when a link cannot be
// set up (one line on err, nothing on out, *started false) or the loop fails.
int RunServer(Device& device, const ServerConfig& config, std::FILE* out, std::FILE* err,
              bool* started);

} // namespace sim
} // namespace talvek

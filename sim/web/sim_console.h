// talvek-sim --web: the simulator's web console. The memory of every area and station as a
// live grid, the request and reject counters, the stations with their recent requests, and,
// with writes enabled, words edited in place and faults (drop, delay, ..., offline per
// station) switched on and off. The JSON endpoints are in docs/web.md.
#pragma once

#include "sim_core.h"
#include "web_server.h"

#include <memory>
#include <string>

namespace talvek {
namespace sim {

class SimConsole {
public:
    // Adds an observer to the device: make the console before the device serves anything,
    // and let the device serve nothing more once it is gone.
    SimConsole(Device& device, const web::WebOptions& options);
    ~SimConsole();
    SimConsole(const SimConsole&) = delete;
    SimConsole& operator=(const SimConsole&) = delete;

    // Binds and serves on threads of its own; false with the reason.
    bool Start(std::string* error);
    void Stop();
    int Port() const;
    std::string Url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sim
} // namespace talvek

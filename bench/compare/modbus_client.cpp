// modbus_read_registers of N registers, one request at a time, flat out for a while; prints
// requests per second.
#include <modbus/modbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

// Polls a Modbus TCP server on loopback with blocking reads from register address 100, each
// waiting for its answer. Exits with 1 if no connection is made or if at least one read failed.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT WORDS SECONDS\n", argv[0]);
        return 2;
    }
    const int words = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
    // Retries with 20 ms pauses, so a server still starting gets about 2 s (101 pauses) before the
    // run gives up.
    for (int attempt = 0; modbus_connect(ctx) < 0; ++attempt) {
        if (attempt > 100) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    uint16_t regs[128];
    long requests = 0, failures = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto now = start;
    while (now < end) {
        // The clock is read once per 64 requests to keep its cost out of the rate; the overshoot
        // is covered because elapsed uses the last reading.
        for (int i = 0; i < 64; ++i) {
            if (modbus_read_registers(ctx, 100, words, regs) != words) ++failures;
            ++requests;
        }
        now = std::chrono::steady_clock::now();
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    std::printf("%.0f requests/s (%ld requests, %ld failed)\n", requests / elapsed, requests,
                failures);
    modbus_close(ctx);
    modbus_free(ctx);
    return failures ? 1 : 0;
}

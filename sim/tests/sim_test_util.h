// Helpers shared by the simulator tests: literal frames and feeding a device.
#pragma once

#include "sim_core.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// "16 00 0A" -> bytes; spaces are ignored.
inline Bytes Hex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v =
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Characters between STX and ETX -> the whole frame.
inline Bytes Stx(const std::string& body) {
    Bytes out;
    out.reserve(body.size() + 2);
    out.push_back(0x02);
    for (char c : body) out.push_back(uint8_t(c));
    out.push_back(0x03);
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string Text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

inline std::vector<talvek::sim::Reply> FeedAll(talvek::sim::Device& device, const Bytes& bytes) {
    std::vector<talvek::sim::Reply> replies;
    device.Feed(bytes.data(), bytes.size(), replies);
    return replies;
}

// Checks an answer's checksum independently of the simulator's encoder: byte sum of bytes
// 1..L-4 as two upper-case hex digits at L-3, L-2.
inline bool ChecksumOk(const Bytes& a) {
    if (a.size() < 5) return false;
    unsigned sum = 0;
    for (size_t i = 1; i + 3 < a.size(); ++i) sum += a[i];
    const char* hex = "0123456789ABCDEF";
    return a[a.size() - 3] == uint8_t(hex[(sum >> 4) & 15]) &&
           a[a.size() - 2] == uint8_t(hex[sum & 15]);
}

} // namespace simtest

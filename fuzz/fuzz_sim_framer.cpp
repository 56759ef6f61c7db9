// The simulator's stream framer over any byte stream, whole and in random pieces: the frames it
// finds must not depend on how the stream was cut, and each must lie inside what was pushed.
#include "fuzz_targets.h"
#include "sim/sim_core.h"

#include <utility>
#include <vector>

namespace {

using Found = std::vector<std::pair<int, std::vector<uint8_t>>>;

void Drain(talvek::sim::StreamFramer& framer, Found& found) {
    talvek::sim::Frame frame;
    while (framer.Next(frame)) {
        FUZZ_CHECK(frame.data != nullptr && frame.size >= 5);
        found.emplace_back(int(frame.kind),
                           std::vector<uint8_t>(frame.data, frame.data + frame.size));
    }
}

} // namespace

int FuzzSimFramer(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: the seed of the cut points.
    uint32_t cut = data[0] * 2654435761u + 1;
    const uint8_t* stream = data + 1;
    const size_t n = size - 1;

    talvek::sim::StreamFramer whole;
    Found a;
    whole.Push(stream, n);
    Drain(whole, a);

    talvek::sim::StreamFramer pieces;
    Found b;
    for (size_t pos = 0; pos < n;) {
        cut = cut * 1103515245u + 12345u;
        size_t len = 1 + (cut >> 16) % 17;
        if (len > n - pos) len = n - pos;
        pieces.Push(stream + pos, len);
        Drain(pieces, b);
        pos += len;
    }
    FUZZ_CHECK(a == b);
    FUZZ_CHECK(whole.SkippedBytes() == pieces.SkippedBytes());
    size_t framed = 0;
    for (const auto& f : a) framed += f.second.size();
    FUZZ_CHECK(framed + whole.Pending() <= n);

    // The device answers whatever the framer accepts, with bounded answers.
    talvek::sim::Options options;
    talvek::sim::Device device(options);
    std::vector<talvek::sim::Reply> replies;
    device.Feed(stream, n, replies);
    device.Idle(replies);
    // A binary read carries a 16-bit count, but no area holds more than 32768 words.
    for (const auto& r : replies) FUZZ_CHECK(r.bytes.size() <= 4 * 32768 + 5);
    return 0;
}

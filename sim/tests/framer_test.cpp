// The stream framer against split, merged and noisy streams: every chunking of a stream must
// give the same frames.
#include "sim_test_util.h"

#include <gtest/gtest.h>

using namespace talvek::sim;
using namespace simtest;

namespace {

const Bytes kAsciiRead = Stx("rhC80000147A");
const Bytes kAsciiWrite = Stx("wi14000004341278560D");
const Bytes kBinRead = Hex("16 00 00 03 01 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 90");
const Bytes kBinWrite =
    Hex("1A 05 01 02 01 00 09 00 00 00 0A 00 02 FF FF FF FF 00 00 00 00 34 12 78 56 48");

// Word write of 118 words: length byte 0x02, data 00 01 .. EB (holding 02 and 03).
Bytes BinWrite118() {
    Bytes f = Hex("02 00 01 02 01 00 08 00 00 00 00 00 76 00 00 00 00 00 00 00 00");
    for (int i = 0; i < 236; ++i) f.push_back(uint8_t(i));
    f.push_back(0xD6);
    return f;
}

// Word write of 128 words: 256 data bytes of 0x11, length byte (22 + 256) mod 256 = 0x16,
// the same as a read's.
Bytes BinWrite128() {
    Bytes f = Hex("16 00 01 02 01 00 08 00 00 00 00 00 80 00 00 00 00 00 00 00 00");
    f.insert(f.end(), 256, 0x11);
    f.push_back(0xA2);
    return f;
}

// A binary word write of 7 words whose data is an ASCII read frame (02 'r' ... 03).
Bytes BinWriteHoldingAscii() {
    Bytes f = Hex("24 00 01 02 01 00 08 00 00 00 00 00 07 00 00 00 00 00 00 00 00");
    f.insert(f.end(), kAsciiRead.begin(), kAsciiRead.end());
    f.push_back(0x2E); // header 0x37 + ASCII frame 0x2F7 = 0x32E
    return f;
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
    uint64_t skipped;
    uint64_t checksumErrors;
};

std::vector<StreamCase> Cases() {
    const Bytes truncatedBin = Hex("16 00 00 03 01");
    return {
        {"TwoAsciiMerged", Cat({kAsciiRead, kAsciiWrite}), {kAsciiRead, kAsciiWrite}, 0, 0},
        {"MixedFramings",
         Cat({kBinRead, kAsciiRead, kBinWrite}),
         {kBinRead, kAsciiRead, kBinWrite},
         0,
         0},
        {"NoiseBefore", Cat({Hex("FF 00 55"), kAsciiRead}), {kAsciiRead}, 3, 0},
        {"NoiseBetween", Cat({kBinRead, Hex("03 03 7F"), kBinWrite}), {kBinRead, kBinWrite}, 3, 0},
        // A frame cut short, then the whole frame: the cut one fails its sum, the scan
        // moves on byte by byte and finds the real one.
        {"TruncatedThenWhole", Cat({truncatedBin, kBinRead}), {kBinRead}, 4, 1},
        // STX followed by a control byte before ETX is no ASCII frame.
        {"AsciiCutByNewFrame",
         Cat({Bytes{0x02, 'r', 'h', 'C', '8'}, kAsciiRead}),
         {kAsciiRead},
         5,
         0},
        {"AsciiBadChecksumThenGood", Cat({Stx("rhC80000147B"), kAsciiRead}), {kAsciiRead}, 0, 1},
        {"LengthByteLikeStx", Cat({BinWrite118(), kAsciiRead}), {BinWrite118(), kAsciiRead}, 0, 0},
        {"WrappedLengthLikeRead", Cat({BinWrite128(), kBinRead}), {BinWrite128(), kBinRead}, 0, 0},
        {"BinaryHoldingAsciiFrame",
         Cat({BinWriteHoldingAscii(), kAsciiWrite}),
         {BinWriteHoldingAscii(), kAsciiWrite},
         0,
         0},
        {"StxEtxOnly", Cat({Hex("02 03 02 03"), kAsciiRead}), {kAsciiRead}, 4, 0},
    };
}

std::vector<Bytes> FeedInChunks(const Bytes& stream, const std::vector<size_t>& chunks,
                                StreamFramer& f) {
    std::vector<Bytes> out;
    size_t at = 0, k = 0;
    while (at < stream.size()) {
        const size_t n = std::min(chunks[k++ % chunks.size()], stream.size() - at);
        f.Push(stream.data() + at, n);
        at += n;
        Frame frame;
        while (f.Next(frame)) out.emplace_back(frame.data, frame.data + frame.size);
    }
    return out;
}

class FramerStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FramerStreams, SameFramesForEveryChunking) {
    const StreamCase& c = GetParam();
    const std::vector<std::vector<size_t>> chunkings = {
        {c.stream.size()}, {1}, {2}, {3, 7}, {13, 1, 22}, {5, 64, 1, 300}};
    for (const auto& chunks : chunkings) {
        SCOPED_TRACE("first chunk " + std::to_string(chunks[0]));
        StreamFramer f;
        EXPECT_EQ(FeedInChunks(c.stream, chunks, f), c.frames);
        EXPECT_EQ(f.SkippedBytes(), c.skipped);
        EXPECT_EQ(f.ChecksumErrors(), c.checksumErrors);
        EXPECT_EQ(f.Pending(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FramerStreams, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Framer, IncompleteFrameWaitsThenCompletes) {
    StreamFramer f;
    Frame frame;
    f.Push(kBinWrite.data(), 10);
    EXPECT_FALSE(f.Next(frame));
    EXPECT_EQ(f.Pending(), 10u);
    f.Push(kBinWrite.data() + 10, kBinWrite.size() - 10);
    ASSERT_TRUE(f.Next(frame));
    EXPECT_EQ(Bytes(frame.data, frame.data + frame.size), kBinWrite);
    EXPECT_EQ(frame.kind, FrameKind::Binary);
}

TEST(Framer, RandomNoiseAroundFramesIsSkipped) {
    // Seeded noise free of the bytes that could start a plausible frame header is skipped
    // byte for byte, and every frame between the noise is found.
    uint64_t x = 12345;
    Bytes stream;
    std::vector<Bytes> expected;
    for (int round = 0; round < 200; ++round) {
        const int n = int(x % 9);
        for (int i = 0; i < n; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            stream.push_back(uint8_t(0x80 | (x >> 58))); // 0x80..0xBF
        }
        const Bytes& fr = (round % 3 == 0) ? kAsciiRead : (round % 3 == 1) ? kBinRead : kBinWrite;
        stream.insert(stream.end(), fr.begin(), fr.end());
        expected.push_back(fr);
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    }
    StreamFramer f;
    EXPECT_EQ(FeedInChunks(stream, {1, 17, 4}, f), expected);
}

TEST(Framer, RandomAndMutatedInputNeverBreaksTheDevice) {
    // Seeded random bytes and bit-flipped good frames, in random chunks: every answer that
    // comes out is a well-formed answer, and every byte is accounted for.
    uint64_t x = 99;
    auto next = [&x]() {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(x >> 33);
    };
    const Bytes goods[] = {kAsciiRead, kAsciiWrite,   kBinRead,
                           kBinWrite,  BinWrite118(), Stx("oi0400000800C4")};
    Bytes stream;
    while (stream.size() < 200000) {
        const uint32_t pick = next() % 4;
        if (pick == 0) {
            for (uint32_t i = next() % 40; i > 0; --i) stream.push_back(uint8_t(next()));
        } else {
            Bytes f = goods[next() % 6];
            if (pick == 1) f[next() % f.size()] ^= uint8_t(1u << (next() % 8));
            if (pick == 2) f.resize(next() % f.size());
            stream.insert(stream.end(), f.begin(), f.end());
        }
    }
    Device d{Options{}};
    std::vector<Reply> replies;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t n = std::min<size_t>(1 + next() % 300, stream.size() - at);
        size_t count = 0;
        d.Feed(stream.data() + at, n, replies, count);
        for (size_t i = 0; i < count; ++i) {
            const Bytes& a = replies[i].bytes;
            ASSERT_TRUE(ChecksumOk(a));
            ASSERT_EQ(a.front(), 0x02);
            ASSERT_EQ(a.back(), 0x03);
            ASSERT_EQ(a.size() % 4, 1u);
        }
        at += n;
    }
    d.Idle(replies);
    const Stats& s = d.GetStats();
    EXPECT_EQ(s.bytesReceived, stream.size());
    EXPECT_GT(s.answers, 1000u);
    EXPECT_GT(s.bytesSkipped, 0u);
    EXPECT_GT(s.rejectChecksum, 0u);
    EXPECT_FALSE(d.HasPartial());
}

TEST(DeviceIdle, PartialFrameIsGivenUpAndFramesBehindItServed) {
    // A cut binary read swallows the ASCII read behind it until the line goes idle.
    Device d{Options{}};
    std::vector<Reply> replies;
    const Bytes stream = Cat({Hex("16 00 00 03 01"), kAsciiRead});
    d.Feed(stream.data(), stream.size(), replies);
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(d.HasPartial());
    d.Idle(replies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].bytes.size(), 45u);
    EXPECT_FALSE(d.HasPartial());
    EXPECT_EQ(d.GetStats().bytesSkipped, 5u);
}

TEST(DeviceFeed, ReuseVariantKeepsBuffers) {
    Device d{Options{}};
    std::vector<Reply> replies;
    size_t count = 0;
    const Bytes two = Cat({kAsciiRead, kBinRead});
    d.Feed(two.data(), two.size(), replies, count);
    ASSERT_EQ(count, 2u);
    const uint8_t* buffer = replies[0].bytes.data();
    count = 0;
    d.Feed(kAsciiRead.data(), kAsciiRead.size(), replies, count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(replies[0].bytes.data(), buffer); // same buffer, no new allocation
    EXPECT_EQ(replies[0].bytes.size(), 45u);
}

} // namespace

// The capture file format, pinned byte for byte: the blocks a reader sees and the record header
// the dissector decodes (docs/capture.md).
#include "capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

using namespace talvek::capture;

namespace {

std::vector<uint8_t> FromHex(const char* text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (const char* p = text; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else continue; // spaces and separators
        if (high < 0) high = v;
        else {
            out.push_back(uint8_t(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CaptureFile : public ::testing::Test {
protected:
    std::string Path(const char* suffix) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = ::testing::TempDir() + "talvek_capture_" + info->name() + suffix;
        return path_;
    }
    void TearDown() override {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    static Options FixedClock() {
        Options o;
        o.link = LinkKind::Tcp;
        o.linkName = "tcp x";
        o.application = "app";
        o.monotonicBaseUs = 0;
        o.wallBaseUs = 1767225600LL * 1000000; // 2026-01-01 00:00:00 UTC
        return o;
    }
    // The answer "STX w77 ETX" to request 7, good (outcome 1), 1.5 ms after it, at t = 2 s.
    static const uint8_t kAnswer[5];
    static Record WriteAnswer() {
        Record r;
        r.kind = RecordKind::Answer;
        r.framing = Framing::Ascii;
        r.sequence = 7;
        r.expectedLength = 5;
        r.hasOutcome = true;
        r.outcome = 1;
        r.elapsedUs = 1500;
        r.monotonicUs = 2000000;
        r.bytes = kAnswer;
        r.size = sizeof kAnswer;
        return r;
    }
    // A file of that one answer; the format follows the name's suffix.
    std::string WriteOneAnswer(const char* suffix) {
        std::string error;
        const std::string path = Path(suffix);
        auto writer = Writer::Open(path, FixedClock(), &error);
        EXPECT_TRUE(writer) << error;
        if (writer) {
            EXPECT_TRUE(writer->Write(WriteAnswer()));
        }
        return path;
    }
    std::string path_;
};

const uint8_t CaptureFile::kAnswer[5] = {0x02, 0x77, 0x37, 0x37, 0x03};

// The record header of the answer above, then its five bytes.
const char* const kAnswerPacket =
    "54 56 01 1C  02 02 01 01  00 00 00 07  00 01 00 00  00 00 00 05  00 00 00 01  00 00 05 DC"
    "02 77 37 37 03";

TEST_F(CaptureFile, PcapNgBlocksAndRecordHeader) {
    const std::string path = WriteOneAnswer(".pcapng");
    const std::string expected = std::string(
        // Section header: magic, version 1.0, unknown length, shb_userappl "app".
        "0A 0D 0D 0A  28 00 00 00  4D 3C 2B 1A  01 00 00 00  FF FF FF FF FF FF FF FF"
        "04 00 03 00  61 70 70 00  00 00 00 00  28 00 00 00"
        // Interface: LINKTYPE_USER0, snapshot 262144, if_name "tcp x",
        // if_description "talvek host side", if_tsresol 6 (microseconds).
        "01 00 00 00  40 00 00 00  93 00 00 00  00 00 04 00"
        "02 00 05 00  74 63 70 20 78 00 00 00"
        "03 00 10 00  74 61 6C 76 65 6B 20 68 6F 73 74 20 73 69 64 65"
        "09 00 01 00  06 00 00 00  00 00 00 00  40 00 00 00"
        // Enhanced packet: interface 0, time 1767225602.000000 s, 33 bytes (padded to 36),
        // epb_flags inbound.
        "06 00 00 00  50 00 00 00  00 00 00 00  48 47 06 00  80 C4 3E 46  21 00 00 00  21 00 00 00") +
        kAnswerPacket + "00 00 00  02 00 04 00  01 00 00 00  00 00 00 00  50 00 00 00";
    EXPECT_EQ(ReadFile(path), FromHex(expected.c_str()));
}

TEST_F(CaptureFile, PcapHeaderAndRecord) {
    const std::string path = WriteOneAnswer(".pcap");
    const std::string expected = std::string(
        "D4 C3 B2 A1  02 00 04 00  00 00 00 00  00 00 00 00  00 00 04 00  93 00 00 00"
        "02 B9 55 69  00 00 00 00  21 00 00 00  21 00 00 00") + kAnswerPacket;
    EXPECT_EQ(ReadFile(path), FromHex(expected.c_str()));
}

// What the header says for each kind of record: direction, flags, the fields that apply.
TEST(CaptureHeader, KindsDirectionsAndFlags) {
    const uint8_t request[] = {0x16, 0x00};
    struct Case {
        const char* name;
        Record record;
        LinkKind link;
        bool deviceSide;
        const char* header;
    } cases[] = {
        {"binary request, second resend, serial", {RecordKind::Request, Framing::Binary, 0x01020304, 2, 45, false, 0, 0, 0, request, 2},
         LinkKind::Serial, false,
         "54 56 01 1C  01 01 02 02  01 02 03 04  02 04 00 00  00 00 00 2D  00 00 00 00  00 00 00 00 16 00"},
        {"timeout with the driver's no-answer code", {RecordKind::Timeout, Framing::Ascii, 9, 0, 13, true, 41, 200000, 0, nullptr, 0},
         LinkKind::Tcp, false,
         "54 56 01 1C  03 00 01 01  00 00 00 09  00 01 00 00  00 00 00 0D  00 00 00 29  00 03 0D 40"},
        {"late bytes seen by the device side, any length", {RecordKind::LateBytes, Framing::Unknown, 3, 0, -1, false, 0, 7, 0, request, 1},
         LinkKind::Simulator, true,
         "54 56 01 1C  04 02 00 03  00 00 00 03  00 02 00 00  FF FF FF FF  00 00 00 00  00 00 00 07 16"},
        {"negative outcome", {RecordKind::Answer, Framing::Ascii, 1, 0, 5, true, -2, 0, 0, nullptr, 0},
         LinkKind::Unknown, false,
         "54 56 01 1C  02 02 01 00  00 00 00 01  00 01 00 00  00 00 00 05  FF FF FF FE  00 00 00 00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodePacket(c.record, c.link, c.deviceSide), FromHex(c.header)) << c.name;
    }
}

// A packet comment (which client of a device a record is from) goes before the flags.
TEST_F(CaptureFile, PacketCommentOption) {
    std::string error;
    const std::string path = Path(".pcapng");
    auto writer = Writer::Open(path, FixedClock(), &error);
    ASSERT_TRUE(writer) << error;
    Record r = WriteAnswer();
    r.comment = "tcp 127.0.0.1:40000";
    ASSERT_TRUE(writer->Write(r));
    writer.reset();
    const std::vector<uint8_t> file = ReadFile(path);
    // The packet block is the last 104 bytes: 28 of its head, 36 of data, 24 of comment (19
    // characters padded), 8 of flags, 4 of the end of options, 4 of its length.
    ASSERT_GE(file.size(), 104u);
    const std::vector<uint8_t> tail(file.end() - 104, file.end());
    const std::string expected = std::string(
        "06 00 00 00  68 00 00 00  00 00 00 00  48 47 06 00  80 C4 3E 46  21 00 00 00  21 00 00 00") +
        kAnswerPacket + "00 00 00"
        "01 00 13 00  74 63 70 20 31 32 37 2E 30 2E 30 2E 31 3A 34 30 30 30 30 00"
        "02 00 04 00  01 00 00 00  00 00 00 00  68 00 00 00";
    EXPECT_EQ(tail, FromHex(expected.c_str()));
}

TEST_F(CaptureFile, UncreatableFileIsReported) {
    std::string error;
    EXPECT_FALSE(Writer::Open(::testing::TempDir() + "no/such/dir/x.pcapng", FixedClock(), &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// A full disk: the failure is reported with its reason, not left to a truncated file.
TEST_F(CaptureFile, FullDiskIsReported) {
    std::FILE* probe = std::fopen("/dev/full", "wb");
    if (probe == nullptr) GTEST_SKIP() << "no /dev/full on this system";
    std::fclose(probe);
    std::string error;
    auto writer = Writer::Open("/dev/full", FixedClock(), &error);
    // The file header itself fails on a full device.
    EXPECT_FALSE(writer);
    EXPECT_NE(error.find("capture write failed"), std::string::npos) << error;
}

} // namespace

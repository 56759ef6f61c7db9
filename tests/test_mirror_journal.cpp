// Mirrors of writes the device has not confirmed: what an abandoned write is taken back to,
// and what a decode, a local write or a newer mirror changed since and keeps.
#include "image/register_image.h"
#include "protocol/decode.h"
#include "talvek_cpu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One step on word 10 of "h" (or of station 3's block for type 8 in station mode).
enum Op { kMirror, kConfirm, kAbandon, kDecode, kLocal, kReplace };
// Confirm and abandon steps ignore value, and the case table puts 0 there. Decode and local steps
// ignore write, because they belong to no pending write.
struct Step {
    Op op;
    int write;      // which write (0, 1, ...): its own data buffer
    uint16_t value; // the value written, mirrored or decoded
};
struct JournalCase {
    const char* what;
    std::vector<Step> steps;
    uint16_t expected; // word 10 at the end; it starts at 0x1111
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name when a
// test fails.
void PrintTo(const JournalCase& c, std::ostream* os) {
    *os << c.what;
}

// The bool picks the image layout: false keeps word 10 in the array h, true keeps it in station
// 3's block.
class MirrorJournalCases : public ::testing::TestWithParam<std::tuple<JournalCase, bool>> {};

TEST_P(MirrorJournalCases, WordTen) {
    const JournalCase& c = std::get<0>(GetParam());
    const bool station = std::get<1>(GetParam());
    auto image = std::make_unique<RegisterImage>();
    // Builds a one-word record with the low byte first, so 0x1234 becomes the bytes 0x34, 0x12.
    // The station is filled in for both layouts.
    const auto var = [](uint16_t value) {
        VarInfo v{};
        v.regType = 8;
        v.station = 3;
        v.address = 10;
        v.count = 1;
        v.data = QByteArray(1, char(value & 0xFF)) + QByteArray(1, char(value >> 8));
        return v;
    };
    // Reads the word back from where the layout keeps it: word 10 is bytes 20 and 21 of h, or
    // comes through ReadImage for station 3.
    const auto word = [&]() -> uint16_t {
        if (!station) return uint16_t(image->h[20] | image->h[21] << 8);
        uint8_t w[2];
        ReadImage(*image, true, 3, 8, 10, 1, w);
        return uint16_t(w[0] | w[1] << 8);
    };
    WriteThroughImage(var(0x1111), station, *image); // the value before everything
    // One slot per write number, so a step's write must stay below 4. The array given to Open is
    // kept here because Settle and Transfer are handed the same one later.
    std::vector<QByteArray> writes(4);
    for (const Step& s : c.steps) {
        QByteArray& data = writes[std::size_t(s.write)];
        switch (s.op) {
        case kMirror: {
            const VarInfo v = var(s.value);
            data = v.data;
            // Open runs while the arguments are evaluated, so the journal exists before the image
            // changes.
            WriteThroughImage(v, station, *image, image->journal.Open(data));
            break;
        }
        case kConfirm:
        case kAbandon:
            image->journal.Settle(data, s.op == kConfirm, *image);
            break;
        case kDecode: {
            // The answer to a one-word read of word 10: "A" + the word, low byte first.
            RequestEntry head{};
            // The head only says which word was asked for; its value 0 plays no part in the
            // expected result, which comes from the four hex digits after the two leading
            // characters.
            head.var = var(0);
            head.dataOffset = 2;
            head.dataLength = 4;
            const char* hex = "0123456789ABCDEF";
            std::string a = "\x02R";
            // Each byte gives its high digit first, so 0x1234 is sent as "3412".
            for (int b : {s.value & 0xFF, s.value >> 8}) {
                a += hex[b >> 4];
                a += hex[b & 15];
            }
            DecodeResponse(head, a.data(), int(a.size()), station, *image);
            break;
        }
        case kLocal:
            // No journal is passed, so abandoning an earlier mirror must leave this value alone.
            WriteThroughImage(var(s.value), station, *image);
            break;
        case kReplace: {
            // write s.write replaces the waiting write s.write - 1 and is mirrored
            const VarInfo v = var(s.value);
            data = v.data;
            // Transfer comes before the new mirror, so abandoning the replacement leads back to
            // 0x1111 and not to the replaced 0x2222. A replace step needs a write of at least 1,
            // since it indexes the slot before it.
            image->journal.Transfer(writes[std::size_t(s.write - 1)], data, *image);
            WriteThroughImage(v, station, *image, image->journal.Open(data));
            break;
        }
        }
    }
    EXPECT_EQ(word(), c.expected);
    // Every write settled: no journal is left behind.
    for (const QByteArray& data : writes) image->journal.Settle(data, true, *image);
    // The loop above also settles slots that a step already settled or that were never mirrored,
    // so settling those must leave nothing behind either.
    EXPECT_EQ(image->journal.Journals(), 0u);
}

// Eleven cases run in both layouts, giving 22 tests. In BothAbandonedOlderFirst the word stays
// 0x4444 when write 0 is abandoned, then must go to 0x1111 with write 1, not to the 0x2222 that
// write 1 had covered.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorJournalCases,
    ::testing::Combine(
        ::testing::Values(
            JournalCase{"AbandonedTakesItsValueBack", {{kMirror, 0, 0x2222}, {kAbandon, 0, 0}},
                        0x1111},
            JournalCase{"ConfirmedStays", {{kMirror, 0, 0x2222}, {kConfirm, 0, 0}}, 0x2222},
            JournalCase{"ADecodeSinceStands",
                        {{kMirror, 0, 0x2222}, {kDecode, 0, 0x3333}, {kAbandon, 0, 0}},
                        0x3333},
            JournalCase{"ALocalWriteSinceStands",
                        {{kMirror, 0, 0x2222}, {kLocal, 0, 0x5555}, {kAbandon, 0, 0}},
                        0x5555},
            JournalCase{"ANewerMirrorSinceStands",
                        {{kMirror, 0, 0x2222}, {kMirror, 1, 0x4444}, {kAbandon, 0, 0}},
                        0x4444},
            JournalCase{"BothAbandonedOlderFirst",
                        {{kMirror, 0, 0x2222},
                         {kMirror, 1, 0x4444},
                         {kAbandon, 0, 0},
                         {kAbandon, 1, 0}},
                        0x1111},
            JournalCase{"NewerAbandonedShowsTheOlderPendingOne",
                        {{kMirror, 0, 0x2222}, {kMirror, 1, 0x4444}, {kAbandon, 1, 0}},
                        0x2222},
            JournalCase{"NewerAbandonedAfterTheOlderWasConfirmed",
                        {{kMirror, 0, 0x2222},
                         {kMirror, 1, 0x4444},
                         {kConfirm, 0, 0},
                         {kAbandon, 1, 0}},
                        0x2222},
            JournalCase{"BothAbandonedNewerFirst",
                        {{kMirror, 0, 0x2222},
                         {kMirror, 1, 0x4444},
                         {kAbandon, 1, 0},
                         {kAbandon, 0, 0}},
                        0x1111},
            JournalCase{"AReplacedWriteRestoresToBeforeTheFirst",
                        {{kMirror, 0, 0x2222}, {kReplace, 1, 0x6666}, {kAbandon, 1, 0}},
                        0x1111},
            JournalCase{"AMirrorAfterADecodeRestoresToTheDecodedValue",
                        {{kMirror, 0, 0x2222},
                         {kDecode, 0, 0x3333},
                         {kMirror, 1, 0x4444},
                         {kAbandon, 0, 0},
                         {kAbandon, 1, 0}},
                        0x3333}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<JournalCase, bool>>& i) {
        // The suffix keeps the two runs of a case apart. GoogleTest needs unique names of letters,
        // digits and underscores, so what must follow that too.
        return std::string(std::get<0>(i.param).what) +
               (std::get<1>(i.param) ? "_Station" : "_Area");
    });

} // namespace

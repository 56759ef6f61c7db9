// Whole polling cycles against the simulator core in process: the host's view (plan,
// ComCommunication, send, DataCom, GetRegisterData / SetRegisterData) in both framings. The
// simulator parses and answers with a codec of its own, so the driver is checked against an
// independent reading of the wire format.
#include "callback_recorder.h"
#include "host_calls.h"
#include "sim/sim_core.h"
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace callback_recorder;
namespace sim = talvek::sim;

class EndToEnd : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        notes.clear();
        listCalls.clear();
        info.maxBlockWords = 16;
        info.defaultStation = 1;
        info.retryLimit = 2;
        info.defaultReqKind = 3;
        info.writeMode = 2;
        info.hostHandle = 42;
        info.binaryMode = GetParam() ? 1 : 0;
        d->SetComInfo(&info);
        d->RegistCallBackFuncIntf(OnNotify, OnList);
    }

    // One round trip. -1 when there was nothing to send.
    int Cycle() {
        RequestEntry* request = d->ComCommunication();
        if (!request) return -1;
        ++sent;
        statuses.push_back(Deliver(Answer(*request)));
        return statuses.back();
    }
    // The device's answer to a request: the bytes of its replies, empty when it stays silent.
    std::string Answer(const RequestEntry& request) {
        replies.clear();
        dev.Feed(reinterpret_cast<const uint8_t*>(request.frame.constData()),
                 std::size_t(request.frame.size()), replies);
        std::string out;
        for (const sim::Reply& r : replies) out.append(r.bytes.begin(), r.bytes.end());
        return out;
    }
    // Hands an answer to the driver; the status of the request it answered.
    int Deliver(const std::string& answer, int length = -1) {
        return host_calls::Deliver(*d, answer, length)->status;
    }
    void Cycles(int n) {
        for (int i = 0; i < n; ++i) Cycle();
    }

    void Plan(const std::vector<ReadVarItem>& items) {
        QList<ReadVarItem*> list;
        for (const ReadVarItem& item : items) list.append(const_cast<ReadVarItem*>(&item));
        d->ReCreatReadVarList(&list);
    }
    static ReadVarItem Item(int regType, const char* address, int count, int station = 1) {
        ReadVarItem item{};
        item.regType = uint8_t(regType);
        item.station = uint8_t(station);
        item.addressText = QString::fromLatin1(address);
        item.name = QStringLiteral("v");
        item.count = count;
        return item;
    }

    // A once-read of the driver's kind as a screen asks for it.
    static VarInfo OnceRead(int regType, const char* address, int count, int ownerId = 0) {
        VarInfo once{};
        once.ownerId = ownerId;
        once.reqKind = 3;
        once.regType = regType;
        once.addressText = QString::fromLatin1(address);
        once.count = count;
        return once;
    }
    QByteArray Get(int regType, const char* address, int count, int station = 1) {
        const QString text = QString::fromLatin1(address);
        QByteArray out;
        EXPECT_EQ(d->GetRegisterData(regType, &text, station, &out, count), 1);
        return out;
    }
    int Set(int regType, const char* address, const QByteArray& values, int count, int station,
            int ownerId, int itemId) {
        const QString name = QStringLiteral("w");
        const QString text = QString::fromLatin1(address);
        return d->SetRegisterData(&name, regType, &text, station, &values, count, ownerId, itemId);
    }

    // Device memory of a station, by device code.
    void SetWord(int station, char code, int64_t word, uint16_t value) {
        ASSERT_TRUE(dev.StationMemory(station).WriteWordAt(code, word, value));
    }
    uint16_t Word(int station, char code, int64_t word) {
        uint16_t value = 0;
        EXPECT_TRUE(dev.StationMemory(station).ReadWordAt(code, word, value));
        return value;
    }
    bool Bit(int station, char code, int64_t bit) {
        bool value = false;
        EXPECT_TRUE(dev.StationMemory(station).ReadBitAt(code, bit, value));
        return value;
    }

    // Faults from the next request on, by the device's fault script. Every frame the driver
    // sends has a good checksum, so the next request is one past those the device counted.
    uint64_t NextRequest() const { return dev.GetStats().requests + 1; }
    void AddFault(sim::FaultKind kind, uint64_t to, int station = -1) {
        sim::FaultOptions faults = dev.Faults();
        sim::ScriptFault f;
        f.kind = kind;
        f.from = NextRequest();
        f.to = to;
        f.station = station;
        faults.script.push_back(f);
        dev.SetFaults(faults);
    }
    void Offline(int station) {
        AddFault(sim::FaultKind::Offline, std::numeric_limits<uint64_t>::max(), station);
    }
    void AllOnline() {
        sim::FaultOptions faults = dev.Faults();
        auto& s = faults.script;
        s.erase(std::remove_if(
                    s.begin(), s.end(),
                    [](const sim::ScriptFault& f) { return f.kind == sim::FaultKind::Offline; }),
                s.end());
        dev.SetFaults(faults);
    }
    void CorruptNextAnswer() { AddFault(sim::FaultKind::Corrupt, NextRequest()); }

    // Requests the device carried out, by kind, and frames it refused.
    uint64_t Reads() const {
        const sim::Stats s = dev.GetStats();
        return s.asciiRead + s.binaryRead;
    }
    uint64_t Writes() const {
        const sim::Stats s = dev.GetStats();
        return s.asciiWordWrite + s.asciiBitSet + s.asciiBitReset + s.binaryWrite;
    }
    uint64_t Rejected() const {
        const sim::Stats s = dev.GetStats();
        return s.rejectChecksum + s.rejectCommand + s.rejectDeviceCode + s.rejectAddress +
               s.rejectMalformed;
    }

    ComInfo info{};
    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
    // ASCII frames carry no station: the device takes them for its default station, 1.
    sim::Device dev{[] {
        sim::Options options;
        options.defaultStation = 1;
        return options;
    }()};
    std::vector<sim::Reply> replies;
    int sent = 0;
    std::vector<int> statuses;
};

QByteArray Bytes(std::initializer_list<int> v) {
    QByteArray out;
    for (int b : v) out.append(char(b));
    return out;
}

TEST_P(EndToEnd, ReadPlanOverSeveralAreasFillsTheImage) {
    SetWord(1, 'h', 100, 0x1234);
    SetWord(1, 'h', 101, 0x5678);
    SetWord(1, 'a', 20000, 0xBEEF);
    SetWord(1, 'i', 100, 0x0034); // bits 1000..100F of type 1: 0,0,1,0,1,1,0,0,...
    SetWord(1, 'o', 5, 0x0102);
    for (int w = 0; w < 20; ++w) SetWord(1, 'c', 40 + w, uint16_t(0x1100 + w));
    Plan({Item(8, "100", 2), Item(13, "20000", 1), Item(1, "1000", 8), Item(16, "5", 1),
          Item(15, "40", 20)});
    // 13, 8, 1 (area i), 15 (two pieces of 16 and 4 words), 16: six requests.
    ASSERT_EQ(Probe(d).readList.size(), 6);
    Cycles(7); // a pass ends one good answer after the plan's length
    EXPECT_EQ(info.cycleDone, 1);
    for (int s : statuses) EXPECT_EQ(s, 1);
    EXPECT_EQ(Reads(), 7u);
    EXPECT_EQ(Rejected(), 0u);

    EXPECT_EQ(Get(8, "100", 2), Bytes({0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(Get(13, "20000", 1), Bytes({0xEF, 0xBE}));
    EXPECT_EQ(Get(1, "1000", 8), Bytes({0, 0, 1, 0, 1, 1, 0, 0}));
    EXPECT_EQ(Get(16, "5", 1), Bytes({0x02, 0x01}));
    EXPECT_EQ(Get(15, "59", 1), Bytes({19, 0x11}));
    // The device changes; the next pass brings the new value.
    SetWord(1, 'h', 101, 0x0BAD);
    Cycles(6);
    EXPECT_EQ(Get(8, "101", 1), Bytes({0xAD, 0x0B}));
}

TEST_P(EndToEnd, WritesReachTheDeviceAheadOfReadsAndShowInTheImage) {
    SetWord(1, 'i', 2, 0x0040); // bit 38 (word 2, bit 6) set
    Plan({Item(9, "10", 2)});
    EXPECT_GT(Set(9, "10", Bytes({0x34, 0x12, 0x78, 0x56}), 2, 1, 5, 6), 0);
    EXPECT_GT(Set(1, "25", Bytes({1, 0}), 2, 1, 5, 7), 0); // bits 37 and 38
    ASSERT_EQ(Probe(d).writeList.size(), 3);

    // The write goes out first and is mirrored into the image as it is sent.
    RequestEntry* request = d->ComCommunication();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->var.writeFlag, 1);
    EXPECT_EQ(Get(9, "10", 2), Bytes({0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(Deliver(Answer(*request)), 1);
    Cycles(3); // the two bit writes, then the read-back
    EXPECT_TRUE(Probe(d).writeList.isEmpty());
    EXPECT_EQ(Writes(), 3u);
    EXPECT_EQ(Reads(), 1u);
    EXPECT_EQ(Rejected(), 0u);
    EXPECT_EQ(Word(1, 'i', 10), 0x1234);
    EXPECT_EQ(Word(1, 'i', 11), 0x5678);
    EXPECT_TRUE(Bit(1, 'i', 37));
    EXPECT_FALSE(Bit(1, 'i', 38));
    EXPECT_EQ(Get(1, "25", 2), Bytes({1, 0}));
    EXPECT_EQ(Get(9, "10", 2), Bytes({0x34, 0x12, 0x78, 0x56}));
    // The ASCII write path tells the host of every write it takes up.
    EXPECT_EQ(listCalls.size(), GetParam() ? 0u : 3u);
}

TEST_P(EndToEnd, AWholeAreaWriteReachesTheDevice) {
    // All 32768 words of "a" with a block size that allows them in one request: every frame
    // handed out is one the device accepts, so the whole area arrives.
    info.maxBlockWords = 32768;
    QByteArray values;
    for (int w = 0; w < 32768; ++w) {
        values.append(char(w & 0xFF));
        values.append(char((w >> 8) ^ 0x5A));
    }
    EXPECT_GT(Set(13, "0", values, 32768, 1, 2, 3), 0);
    for (int n = 0; n < 4 && !Probe(d).writeList.isEmpty(); ++n) EXPECT_EQ(Cycle(), 1);
    EXPECT_TRUE(Probe(d).writeList.isEmpty());
    for (int w = 0; w < 32768; w += 97)
        ASSERT_EQ(Word(1, 'a', w), uint16_t(((w >> 8) ^ 0x5A) << 8 | (w & 0xFF))) << w;
    EXPECT_EQ(Word(1, 'a', 32767), uint16_t(((32767 >> 8) ^ 0x5A) << 8 | 0xFF));
    EXPECT_EQ(Rejected(), 0u);
}

TEST_P(EndToEnd, AnAbandonedWriteIsTakenBackOutOfTheImage) {
    // Word 500 is not in the plan: nothing but its own writes and one once-read touch it.
    info.retryLimit = 1;
    SetWord(1, 'h', 500, 0x1234);
    Plan({Item(8, "0", 1)});
    VarInfo once = OnceRead(8, "500", 1);
    d->AddListOnceReadVar(once, 0);
    EXPECT_EQ(Cycle(), 1);
    ASSERT_EQ(Get(8, "500", 1), Bytes({0x34, 0x12}));

    Offline(1);
    // Mirrored when it is sent (and, in the ASCII framing, while the last answer was good):
    // screens show it at once, and get the device's value back when it is abandoned.
    Set(8, "500", Bytes({0xCD, 0xAB}), 1, 1, 2, 1);
    EXPECT_EQ(Cycle(), 0);
    EXPECT_EQ(Get(8, "500", 1), Bytes({0xCD, 0xAB}));
    EXPECT_EQ(Cycle(), 43);
    EXPECT_EQ(Get(8, "500", 1), Bytes({0x34, 0x12}));
    // Mirrored at once after a failed answer, then flushed with the next abandoned request.
    Set(8, "500", Bytes({0xEF, 0xBE}), 1, 1, 2, 2);
    Set(8, "501", Bytes({0x11, 0x22}), 1, 1, 2, 3);
    EXPECT_EQ(Get(8, "500", 2), Bytes({0xEF, 0xBE, 0x11, 0x22}));
    EXPECT_EQ(Cycle(), 0);
    EXPECT_EQ(Cycle(), 43);
    EXPECT_TRUE(Probe(d).writeList.isEmpty());
    EXPECT_EQ(Get(8, "500", 2), Bytes({0x34, 0x12, 0, 0}));
    // A write the device takes stays.
    AllOnline();
    Set(8, "500", Bytes({0x78, 0x56}), 1, 1, 2, 4);
    EXPECT_EQ(Cycle(), 1);
    EXPECT_EQ(Word(1, 'h', 500), 0x5678);
    EXPECT_EQ(Get(8, "500", 1), Bytes({0x78, 0x56}));
    EXPECT_EQ(Probe(d).image.journal.Journals(), 0u);
}

TEST_P(EndToEnd, OnceReadInThreeBlocksNotifiesOnce) {
    info.maxBlockWords = 4;
    for (int w = 0; w < 10; ++w) SetWord(1, 'h', 200 + w, uint16_t(0xA000 + w));
    Plan({Item(8, "0", 1)});
    VarInfo once{};
    once.ownerId = 7;
    once.itemId = 9;
    once.reqKind = 3;
    once.regType = 8;
    once.addressText = QStringLiteral("200");
    once.count = 10;
    EXPECT_EQ(d->AddListOnceReadVar(once, 0), 3); // 4 + 4 + 2 words
    Cycles(2);
    EXPECT_TRUE(notes.empty());
    Cycles(1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].handle, 42);
    EXPECT_EQ(notes[0].ownerId, 7);
    EXPECT_EQ(notes[0].itemId, 9);
    EXPECT_EQ(notes[0].outcome, 1);
    EXPECT_EQ(Get(8, "209", 1), Bytes({0x09, 0xA0}));
    Cycles(5); // the plan goes on; no further notification
    EXPECT_EQ(notes.size(), 1u);
}

TEST_P(EndToEnd, SilentDeviceIsRetriedAbandonedAndFlushed) {
    info.retryLimit = 1;
    SetWord(1, 'h', 0, 0x1111);
    Plan({Item(8, "0", 1), Item(9, "0", 1)});
    Set(8, "50", Bytes({1, 2}), 1, 1, 3, 1);
    Set(8, "60", Bytes({3, 4}), 1, 1, 4, 1);
    VarInfo once{};
    once.ownerId = 8;
    once.reqKind = 3;
    once.regType = 8;
    once.addressText = QStringLiteral("70");
    once.count = 1;
    d->AddListOnceReadVar(once, 0);
    Offline(1);
    listCalls.clear();

    EXPECT_EQ(Cycle(), 0);  // first failure: sent again
    EXPECT_EQ(Cycle(), 44); // second: abandoned, nothing received, owner 3
    EXPECT_TRUE(Probe(d).writeList.isEmpty());
    EXPECT_TRUE(Probe(d).onceReadList.isEmpty());
    EXPECT_TRUE(notes.empty());
    ASSERT_FALSE(listCalls.empty());
    EXPECT_EQ(listCalls.back().ownerId, 3);
    EXPECT_EQ(listCalls.back().size, 0);
    EXPECT_EQ(listCalls.back().one, 1);
    EXPECT_EQ(info.retryCount, 0);
    // The read plan keeps failing and rotating; the plan itself is never flushed.
    EXPECT_EQ(Cycle(), 0);
    EXPECT_EQ(Cycle(), 41);
    EXPECT_EQ(Probe(d).readList.size(), 2);
    EXPECT_EQ(info.cycleDone, 0);
    // The device comes back: the values arrive.
    AllOnline();
    Cycles(3);
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(Get(8, "0", 1), Bytes({0x11, 0x11}));
    // A corrupted answer is sent again and then accepted.
    CorruptNextAnswer();
    EXPECT_EQ(Cycle(), 0);
    EXPECT_EQ(Cycle(), 1);
}

// Whatever comes back, and whatever length the host claims, a cycle ends with a valid status and
// the driver keeps its bookkeeping: at most one request in flight, retries within the limit.
TEST_P(EndToEnd, RandomAnswersNeverBreakTheCycle) {
    info.retryLimit = 2;
    info.maxBlockWords = 8;
    Plan({Item(8, "0", 20), Item(1, "100", 40), Item(16, "120", 12)});
    std::mt19937 rng(GetParam() ? 7u : 11u);
    // Plan and once-reads have owner 0, the writes owner 2: steps 1 and 3.
    const std::set<int> allowed = {0, 1, 11, 41, 71, 13, 43, 73};
    for (int round = 0; round < 3000; ++round) {
        if (round % 50 == 0) Set(9, "5", Bytes({1, 2, 3, 4}), 2, 1, 2, 3);
        if (round % 70 == 0) {
            VarInfo once = OnceRead(8, "30", 10);
            d->AddListOnceReadVar(once, 0);
        }
        RequestEntry* request = d->ComCommunication();
        ASSERT_NE(request, nullptr);
        std::string answer = Answer(*request);
        switch (rng() % 4) {
        case 0:
            break; // the true answer
        case 1:    // cut short or grown
            answer.resize(rng() % (answer.size() + 8), char(rng()));
            break;
        case 2: // bytes flipped
            for (char& c : answer)
                if (rng() % 8 == 0) c = char(rng());
            break;
        case 3:
            answer.clear();
            break;
        }
        // Mostly the true count; sometimes more than arrived, or negative.
        int length = int(answer.size());
        if (rng() % 5 == 0) length += int(rng() % 20) - 10;
        const int status = Deliver(answer, length);
        ASSERT_EQ(allowed.count(status), 1u) << status;
        ASSERT_LE(Probe(d).requestQueue.size(), 1u);
        ASSERT_LE(info.retryCount, info.retryLimit);
    }
    // Whatever came back, every frame the driver sent was one the device takes.
    EXPECT_EQ(Rejected(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Framings, EndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("Binary") : std::string("Ascii");
                         });

// Station mode needs the binary framing: only its frames carry the station.
class StationEndToEnd : public EndToEnd {};

TEST_P(StationEndToEnd, OfflineStationFlushesOnlyItsOwnWork) {
    info.perVarStation = 1;
    info.retryLimit = 1;
    SetWord(1, 'h', 0, 0x0101);
    SetWord(2, 'h', 0, 0x0202);
    Plan({Item(8, "0", 1, 1), Item(8, "0", 1, 2)});
    Set(8, "10", Bytes({0xAA, 0xBB}), 1, 2, 21, 1); // station 2, in flight first
    Set(8, "11", Bytes({0xCC, 0xDD}), 1, 1, 11, 1);
    Set(8, "12", Bytes({0xEE, 0xFF}), 1, 2, 22, 1);
    for (int station : {2, 1}) {
        VarInfo once{};
        once.ownerId = 30 + station;
        once.itemId = 1;
        once.reqKind = 3;
        once.regType = 8;
        once.station = station;
        once.addressText = QStringLiteral("0");
        once.count = 1;
        d->AddListOnceReadVar(once, 0);
    }
    Offline(2);

    EXPECT_EQ(Cycle(), 0);
    EXPECT_EQ(Cycle(), 41); // owner 21 is above 11: step 1
    ASSERT_EQ(Probe(d).writeList.size(), 1);
    EXPECT_EQ(Probe(d).writeList.at(0).station, 1);
    ASSERT_EQ(Probe(d).onceReadList.size(), 1);
    EXPECT_EQ(Probe(d).onceReadList.at(0).station, 1);
    ASSERT_EQ(listCalls.size(), 1u);
    EXPECT_EQ(listCalls[0].ownerId, 21);

    EXPECT_EQ(Cycle(), 1); // station 1 write
    EXPECT_EQ(Word(1, 'h', 11), 0xDDCC);
    EXPECT_EQ(Word(2, 'h', 10), 0); // never reached the device
    EXPECT_EQ(Cycle(), 1);          // station 1 once-read
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].ownerId, 31);
    // The plan: station 1 answers, station 2 is abandoned and goes to the end.
    Cycles(4);
    EXPECT_EQ(Get(8, "0", 1, 1), Bytes({0x01, 0x01}));
    EXPECT_EQ(Get(8, "0", 1, 2), Bytes({0, 0}));
    AllOnline();
    Cycles(3);
    EXPECT_EQ(Get(8, "0", 1, 2), Bytes({0x02, 0x02}));
}

INSTANTIATE_TEST_SUITE_P(Binary, StationEndToEnd, ::testing::Values(true));

} // namespace

// Values of several words against a device that changes them whole: a thread switches each
// region of the simulated device between two values, every word at once under the device's
// lock, while the session polls at block sizes below, equal to and above its tags, with tags
// that overlap and one longer than a request. The two values differ in every word, so any mix
// of their words is a value the device never held. And a cut write abandoned half-way says
// which words reached the device.
#include "driver_api.h"
#include "link.h"
#include "session.h"
#include "sim_core.h"
#include "sim_link.h"
#include "tags.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace talvek::runtime;

namespace {

// The regions the device switches, each as one: h:0..64 holds the array at h:0 and the
// float32 at h:63 that overlaps it.
struct Region {
    int first;
    int words;
};
constexpr Region kRegions[] = {{0, 65}, {100, 2}, {110, 4}, {200, 200}};
uint16_t ValueA(int64_t word) { return uint16_t(0x1000 + word); }
uint16_t ValueB(int64_t word) { return uint16_t(0x8000 + word); }

class Switcher {
public:
    explicit Switcher(talvek::sim::Device* device) : device_(device) {
        thread_ = std::thread([this] {
            std::vector<uint16_t> words;
            for (bool b = false; !stop_.load(); b = !b) {
                for (const Region& r : kRegions) {
                    words.resize(size_t(r.words));
                    for (int i = 0; i < r.words; ++i)
                        words[size_t(i)] = b ? ValueB(r.first + i) : ValueA(r.first + i);
                    device_->WriteWords(1, 'h', r.first, words.data(), words.size());
                }
                switches_.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~Switcher() {
        stop_.store(true);
        thread_.join();
    }
    int64_t switches() const { return switches_.load(); }

private:
    talvek::sim::Device* device_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> switches_{0};
    std::thread thread_;
};

// Whether units [from, to) of a tag starting at `first` are all of value A or all of value B.
bool Whole(const std::vector<uint16_t>& units, int64_t first, size_t from, size_t to) {
    bool a = true, b = true;
    for (size_t i = from; i < to; ++i) {
        a &= units[i] == ValueA(first + int64_t(i));
        b &= units[i] == ValueB(first + int64_t(i));
    }
    return a || b;
}

std::unique_ptr<DriverLibrary> LoadDriverCopy(QTemporaryDir& dir, const char* name) {
    // Each session loads its own copy of the driver, so that it starts from a fresh state.
    const QString copy = dir.filePath(QString::fromLatin1(name));
    if (!QFile::copy(QString::fromUtf8(TALVEK_REAL_DRIVER), copy)) return nullptr;
    auto library = std::make_unique<DriverLibrary>();
    QString error;
    if (!library->Load(copy, QString(), &error)) return nullptr;
    return library;
}

// The simulator inside this process, behind an open link; null (with a failure) when it
// cannot be made.
std::unique_ptr<Link> OpenSimLink(const SimSettings& settings, int timeoutMs) {
    QString error;
    std::unique_ptr<Link> link = MakeSimLink(settings, LinkTiming::WithTimeout(timeoutMs), &error);
    if (!link || !link->Open(&error) || !SimDevice(link.get())) {
        ADD_FAILURE() << "simulator link: " << error.toStdString();
        return nullptr;
    }
    return link;
}

std::vector<Tag> MakeTags(const std::vector<const char*>& definitions) {
    std::vector<Tag> tags;
    for (const char* d : definitions) {
        Tag t;
        QString reason;
        EXPECT_TRUE(ParseTagDefinition(QString::fromLatin1(d), false, &t, &reason))
            << d << ": " << reason.toStdString();
        tags.push_back(t);
    }
    return tags;
}

struct WholeCase {
    const char* label;
    std::vector<const char*> tags;
    int blockWords;       // asked for
    bool binary;
    int expectBlockWords; // given to the driver
    std::vector<int> expectRequests; // per tag, of a good reading
};

class WholeValues : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeValues, NoGoodReadingIsAValueTheDeviceNeverHeld) {
    const WholeCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto library = LoadDriverCopy(dir, "libTalvek_CPU_whole.so");
    ASSERT_TRUE(library);
    std::unique_ptr<Link> link = OpenSimLink(SimSettings{}, 500);
    ASSERT_TRUE(link);
    talvek::sim::Device* device = SimDevice(link.get());

    // The device starts with value A everywhere: every answer is of A or of B.
    for (const Region& region : kRegions) {
        std::vector<uint16_t> a(size_t(region.words));
        for (int i = 0; i < region.words; ++i) a[size_t(i)] = ValueA(region.first + i);
        ASSERT_TRUE(device->WriteWords(1, 'h', region.first, a.data(), a.size()));
    }

    HostSettings settings;
    settings.blockWords = c.blockWords;
    settings.binary = c.binary;
    const std::vector<Tag> tags = MakeTags(c.tags);
    Session session(library->api(), link.get(), settings, tags);
    EXPECT_EQ(session.settings().blockWords, c.expectBlockWords);
    EXPECT_EQ(session.BlockNote().contains(QStringLiteral("raised")),
              c.expectBlockWords > c.blockWords)
        << session.BlockNote().toStdString();
    session.Start(true);

    const size_t n = tags.size();
    std::vector<int64_t> firstWord(n), words(n);
    for (size_t i = 0; i < n; ++i) WordRange(tags[i], &firstWord[i], &words[i]);
    std::vector<uint64_t> lastSerial(n, 0);
    std::vector<int> fresh(n, 0), mixed(n, 0);
    std::vector<int> changedTags;
    constexpr int kFreshWanted = 50;
    constexpr int kSwitchesWanted = 200;
    Switcher switcher(device);
    QElapsedTimer clock;
    clock.start();
    // Until every tag has been read afresh often enough while the device switches; bounded
    // in time for a loaded machine.
    auto done = [&] {
        if (switcher.switches() < kSwitchesWanted) return false;
        for (size_t i = 0; i < n; ++i)
            if (fresh[i] < kFreshWanted) return false;
        return true;
    };
    TagReading r;
    while (!done() && clock.elapsed() < 30000) {
        session.Step();
        changedTags.clear();
        session.TakeChangedTags(&changedTags);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(session.Reading(int(i), &r));
            const bool isChanged =
                std::find(changedTags.begin(), changedTags.end(), int(i)) != changedTags.end();
            EXPECT_EQ(isChanged, r.serial != lastSerial[i]) << tags[i].name.toStdString();
            if (r.serial != lastSerial[i] && r.state == TagState::Good) ++fresh[i];
            lastSerial[i] = r.serial;
            if (r.units.empty()) continue; // never read yet
            ASSERT_EQ(r.units.size(), size_t(words[i]));
            if (r.state == TagState::Good) {
                EXPECT_EQ(r.requests, c.expectRequests[i]) << tags[i].name.toStdString();
            }
            // Each answer's words are whole: the tag's, or each piece's for a tag longer than
            // one request.
            const size_t piece = r.requests > 1 ? size_t(session.settings().blockWords) : r.units.size();
            for (size_t from = 0; from < r.units.size(); from += piece)
                if (!Whole(r.units, firstWord[i], from, std::min(r.units.size(), from + piece)))
                    ++mixed[i];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(mixed[i], 0) << tags[i].name.toStdString() << ": readings never held";
        EXPECT_GE(fresh[i], kFreshWanted) << tags[i].name.toStdString();
    }
    EXPECT_GE(switcher.switches(), kSwitchesWanted);
}

// u32, f64: typed values of 2 and 4 words; arr and f32: the array at h:0 and the float32 at
// h:63 both read word 63. text: 200 words, longer than one ASCII read request (127 words).
const std::vector<const char*> kMixed = {"u32,h:word,100,2,uint32", "f64,h:word,110,4,float64",
                                         "arr,h:word,0,64", "f32,h:word,63,2,float32"};
const WholeCase kWholeCases[] = {
    {"below_1_ascii", kMixed, 1, false, 4, {1, 1, 16, 1}},
    {"below_2_binary", kMixed, 2, true, 4, {1, 1, 16, 1}},
    {"equal_4_ascii", kMixed, 4, false, 4, {1, 1, 16, 1}},
    {"above_64_ascii", kMixed, 64, false, 64, {1, 1, 1, 1}},
    {"above_64_binary", kMixed, 64, true, 64, {1, 1, 1, 1}},
    {"longer_than_a_frame_ascii", {"text,h:word,200,200,string:400", "u32,h:word,100,2,uint32"},
     64, false, 127, {2, 1}},
    {"one_frame_binary", {"text,h:word,200,200,string:400"}, 64, true, 200, {1}},
};

INSTANTIATE_TEST_SUITE_P(Blocks, WholeValues, ::testing::ValuesIn(kWholeCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A typed write cut into two requests whose second answer is lost: the words of the first
// reached the device and the result says so; a write that fits one request is whole or not at
// all.
struct CutWriteCase {
    const char* label;
    const char* tag;
    int blockWords;
    bool binary;
    const char* faults; // the device's fault script
    int pieces;
    const char* reason;
    int reachedWords; // of the new value, from the write's first word
    int offset = 0;   // the write's first word, from the tag's first
};

class CutWrite : public ::testing::TestWithParam<CutWriteCase> {};

TEST_P(CutWrite, AnAbandonedRemainderIsReportedPartlyWritten) {
    const CutWriteCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto library = LoadDriverCopy(dir, "libTalvek_CPU_cut.so");
    ASSERT_TRUE(library);
    SimSettings sim;
    sim.faults = QStringList{QString::fromLatin1(c.faults)};
    std::unique_ptr<Link> link = OpenSimLink(sim, 100);
    ASSERT_TRUE(link);
    talvek::sim::Device* device = SimDevice(link.get());

    HostSettings settings;
    settings.blockWords = c.blockWords;
    settings.binary = c.binary;
    settings.retries = 0;
    const std::vector<Tag> tags = MakeTags({c.tag});
    const Tag& t = tags[0];
    // The old value A, the written value B: differing in every word.
    std::vector<uint16_t> before(size_t(t.count));
    for (int i = 0; i < t.count; ++i) before[size_t(i)] = ValueA(t.address + i);
    ASSERT_TRUE(device->WriteWords(1, 'h', t.address, before.data(), before.size()));
    std::vector<uint16_t> written(size_t(t.count));
    for (int i = 0; i < t.count; ++i) written[size_t(i)] = ValueB(t.address + i);

    Session session(library->api(), link.get(), settings, tags);
    session.Start(false);
    const std::vector<uint16_t> part(written.begin() + c.offset, written.end());
    const int op = session.Write(0, BytesFromUnits(false, part), int(part.size()), c.offset);
    for (int i = 0; i < 20 && !session.OpsSettled(); ++i) session.Step();
    ASSERT_TRUE(session.OpsSettled());
    const Operation& o = session.Op(op);
    EXPECT_EQ(o.pieces, c.pieces);
    EXPECT_EQ(o.state, Operation::Failed);
    EXPECT_EQ(o.reason.toStdString(), c.reason);

    // The device holds the new words up to those reported, and the old ones where the request
    // never went out; words of the lost answer's request are the new ones (it was carried
    // out, only its answer was lost): "not confirmed".
    std::vector<uint16_t> now(size_t(t.count));
    ASSERT_TRUE(device->ReadWords(1, 'h', t.address, now.data(), now.size()));
    for (int i = c.offset; i < c.offset + c.reachedWords; ++i)
        EXPECT_EQ(now[size_t(i)], written[size_t(i)]) << i;
    if (c.pieces == 1) {
        EXPECT_TRUE(Whole(now, t.address, 0, now.size()));
    }
}

const CutWriteCase kCutWriteCases[] = {
    {"string_longer_than_a_frame_ascii", "text,h:word,200,200,string:400", 64, false, "drop:2", 2,
     "partly written: words h:200..h:326 reached the device, h:327..h:399 not confirmed "
     "(abandoned: no answer, code 41)",
     127},
    // Words from the tag's 11th on: the words named are the write's.
    {"words_from_an_offset_ascii", "raw,h:word,200,264", 64, false, "drop:2", 4,
     "partly written: words h:210..h:273 reached the device, h:274..h:463 not confirmed "
     "(abandoned: no answer, code 41)",
     64, 10},
    // Raised to one request: the write is whole or not at all, never half of it.
    {"int32_at_block_1", "i32,h:word,100,2,int32", 1, false, "drop:1", 1,
     "abandoned: no answer, code 41", 0},
    {"float64_at_block_2_binary", "f64,h:word,110,4,float64", 2, true, "drop:1", 1,
     "abandoned: no answer, code 41", 0},
};

INSTANTIATE_TEST_SUITE_P(Writes, CutWrite, ::testing::ValuesIn(kCutWriteCases),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace

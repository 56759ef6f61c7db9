// Fault soak of the host tool's polling loop: the tool's Session drives the real driver library
// through its exports against the simulator, while the simulator drops, corrupts, cuts, pads,
// replaces and delays answers and takes stations offline for a while. Writes to a set of words
// and bits are issued between the reads all along.
//
// At the end every write has either reached the device (the device holds the last value written
// to each word and bit) or been reported abandoned through the list callback; the image never
// held a value the device never had and no write issued for the word; and after a fault-free
// final pass the image equals the device memory.
//
// The faults come from a script drawn from a seed, so an in-process run is repeatable. The
// script is as long as the wanted duration: TALVEK_SOAK_SECONDS (default 2.5) seconds of faults per
// configuration; TALVEK_SOAK_SEED changes the seed.
#include "sim_process.h"
#include "driver_api.h"
#include "link.h"
#include "session.h"
#include "sim_core.h"
#include "sim_link.h"
#include "tags.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace talvek::runtime;
namespace sim = talvek::sim;

namespace {

// ---- Between the Session and the driver ----
//
// The Session gets the driver's exports with three of them wrapped: the wrappers note whether a
// list callback comes while a request is built (ComCommunication: the ASCII write path reports
// every write frame it builds) or while an answer is checked (DataCom: a request was abandoned
// and pending writes were dropped with it).
struct Hooks {
    DriverApi real;
    TalvekNotifyCallback notify = nullptr;
    TalvekListCallback list = nullptr;
    enum Phase { Outside, Building, Answering } phase = Outside;
    std::vector<int32_t> abandonReports; // owners reported during the last DataCom call
    int64_t abandonTotal = 0;
    int64_t buildReports = 0;
    int64_t outsideReports = 0;
    int64_t dataComCalls = 0;
    const VarInfo* record = nullptr; // what the last DataCom call returned
};
Hooks hooks;

void HookList(QList<VarInfo>* list, int32_t ownerId, int32_t one) {
    if (hooks.phase == Hooks::Answering) {
        hooks.abandonReports.push_back(ownerId);
        ++hooks.abandonTotal;
    } else if (hooks.phase == Hooks::Building) {
        ++hooks.buildReports;
    } else {
        ++hooks.outsideReports;
    }
    if (hooks.list) hooks.list(list, ownerId, one);
}

void HookNotify(int32_t hostHandle, int32_t ownerId, int32_t itemId, int32_t outcome) {
    if (hooks.notify) hooks.notify(hostHandle, ownerId, itemId, outcome);
}

void WrapRegister(TalvekNotifyCallback notify, TalvekListCallback list) {
    hooks.notify = notify;
    hooks.list = list;
    hooks.real.RegistCallBackFuncIntf(&HookNotify, &HookList);
}

RequestEntry* WrapComCommunication() {
    hooks.phase = Hooks::Building;
    RequestEntry* r = hooks.real.ComCommunication();
    hooks.phase = Hooks::Outside;
    return r;
}

VarInfo* WrapDataCom(const QByteArray* answer, int length) {
    hooks.abandonReports.clear();
    hooks.phase = Hooks::Answering;
    VarInfo* v = hooks.real.DataCom(answer, length);
    hooks.phase = Hooks::Outside;
    hooks.record = v;
    ++hooks.dataComCalls;
    return v;
}

// The list the record DataCom returned came from: the driver keeps it right behind the record.
int SourceOf(const VarInfo* v) {
    int32_t source = 0;
    std::memcpy(&source, reinterpret_cast<const char*>(v) + sizeof(VarInfo), sizeof source);
    return source;
}

// ---- Configurations ----

enum class LinkKind { InProcess, Tcp };

struct SoakConfig {
    const char* label;
    bool binary;
    bool perStation;
    LinkKind link;
    uint64_t seed;
};
void PrintTo(const SoakConfig& c, std::ostream* os) {
    *os << c.label;
}

double EnvDouble(const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    return end && *end == 0 && d > 0 ? d : fallback;
}

constexpr int kBlockWords = 32;
constexpr int kRetries = 2;

// Faults for the soak: a script item per faulted request, drawn until the time the faults cost
// (answer timeouts and delays) fills the wanted duration. Delays stay below the answer timeout:
// a slow but timely device.
struct FaultPlan {
    std::string script;
    uint64_t lastRequest = 0; // no fault after this request
};

// `timeoutCostMs`: what a request that meets a timeout costs (the TCP link waits for a quiet
// line after it, half a timeout more, then connects again); `perRequestMs` what any request
// costs.
FaultPlan DrawFaults(uint64_t seed, double seconds, double timeoutCostMs, int maxDelayMs,
                     const std::vector<int>& stations, bool perStation, double perRequestMs) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    FaultPlan plan;
    double costMs = 0;
    const double budgetMs = seconds * 1000;
    // Two offline periods per configuration: the only station in single-station mode (a few
    // abandoned requests), station 2 of three in station mode (a longer silence).
    // In station mode the silent station's requests are about 60% of those in the window: each
    // of its blocks is sent again before the next station's turn. A period costs at most a sixth
    // of the budget.
    const uint64_t fewest = uint64_t(3 * (kRetries + 1));
    const uint64_t offlineLength =
        perStation
            ? std::max(fewest,
                       std::min<uint64_t>(80, uint64_t(budgetMs / 6 / (timeoutCostMs * 0.6))))
            : fewest;
    const int offlineStation = perStation ? 2 : stations.front();
    int offlinesDone = 0;
    uint64_t n = 0;
    auto add = [&](const std::string& item) {
        if (!plan.script.empty()) plan.script += ',';
        plan.script += item;
    };
    while (costMs < budgetMs) {
        ++n;
        costMs += perRequestMs;
        // An offline period starts at a third and at two thirds of the budget.
        if (offlinesDone < 2 && costMs > budgetMs * (offlinesDone + 1) / 3) {
            add("offline:" + std::to_string(offlineStation) + ":" + std::to_string(n) + "-" +
                std::to_string(n + offlineLength - 1));
            costMs += double(offlineLength) * timeoutCostMs * (perStation ? 0.6 : 1);
            n += offlineLength - 1;
            ++offlinesDone;
            continue;
        }
        const double r = u(rng);
        const char* kind = r < 0.03   ? "drop"
                           : r < 0.06 ? "corrupt"
                           : r < 0.08 ? "truncate"
                           : r < 0.09 ? "stray"
                           : r < 0.10 ? "garbage"
                                      : nullptr;
        if (kind) {
            add(std::string(kind) + ":" + std::to_string(n));
            if (std::strcmp(kind, "corrupt") != 0 && std::strcmp(kind, "stray") != 0)
                costMs += timeoutCostMs;
        }
        if (u(rng) < 0.05) {
            const int ms = 1 + int(u(rng) * (maxDelayMs - 1));
            add("delay:" + std::to_string(n) + "@" + std::to_string(ms));
            costMs += ms;
        }
    }
    plan.lastRequest = n;
    return plan;
}

// ---- talvek-sim over loopback TCP ----

// Counter of a talvek-sim summary: "drop 12" in "faults injected: 40 (drop 12, ...)".
uint64_t SummaryCount(const QString& summary, const QString& pattern) {
    const QRegularExpressionMatch m = QRegularExpression(pattern).match(summary);
    return m.hasMatch() ? m.captured(1).toULongLong() : 0;
}

// Reads words straight from talvek-sim with binary read frames of its own, on a connection of
// its own: what the device holds, independent of the driver.
class RawReader {
public:
    explicit RawReader(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Reads `count` words (at most 64) of a register type at a word address of a station.
    bool Read(int station, int regType, int address, int count, std::vector<uint16_t>* out) {
        if (fd_ < 0) return false;
        uint8_t f[22] = {22, 0, 0, 0, uint8_t(station), 0, uint8_t(regType)};
        f[7] = uint8_t(address >> 24);
        f[8] = uint8_t(address >> 16);
        f[9] = uint8_t(address >> 8);
        f[10] = uint8_t(address);
        f[11] = uint8_t(count >> 8);
        f[12] = uint8_t(count);
        unsigned sum = 0;
        for (int i = 0; i < 21; ++i) sum += f[i];
        f[21] = uint8_t(sum);
        if (::send(fd_, f, sizeof f, 0) != ssize_t(sizeof f)) return false;
        ++requests;
        const size_t want = size_t(4 * count + 5);
        std::vector<uint8_t> got;
        uint8_t buf[1024];
        while (got.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) return false;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.insert(got.end(), buf, buf + n);
        }
        if (got.size() != want || got[0] != 0x02 || got[1] != 'R') return false;
        auto hex = [&](size_t i) {
            const uint8_t c = got[i];
            return c <= '9' ? c - '0' : c - 'A' + 10;
        };
        out->clear();
        for (int w = 0; w < count; ++w) {
            const size_t at = size_t(2 + 4 * w);
            const int lo = hex(at) << 4 | hex(at + 1);
            const int hi = hex(at + 2) << 4 | hex(at + 3);
            out->push_back(uint16_t(hi << 8 | lo));
        }
        return true;
    }

private:
    int fd_ = -1;

public:
    int requests = 0;
};

// ---- The soak ----

// A word or bit of the device, as the soak keeps track of it.
struct CellKey {
    int station;
    char code;
    int64_t unit; // word number for words, bit number of the area for bits
    bool bit;
    bool operator<(const CellKey& o) const {
        return std::tie(station, code, unit, bit) < std::tie(o.station, o.code, o.unit, o.bit);
    }
};

struct Cell {
    std::set<uint16_t> allowed{0}; // values the image may show: initial, or written
    int lastWrite = -1;            // index into writes
    uint16_t lastValue = 0;
};

struct Span {
    int tag;
    int station;
    char code;
    bool bit;
    int64_t first; // first word, or first bit
    int count;     // words, or bits
};

struct Target {
    int tag;
    int station;
    char code;
    bool bit;
    int64_t first;
    int count;
};

struct WriteRecord {
    int op;
    int ownerId;
    int station;
    enum State { Pending, Confirmed, Reported } state = Pending;
};

class Soak : public ::testing::TestWithParam<SoakConfig> {};

TEST_P(Soak, NoWriteLostSilentlyAndTheImageHoldsOnlyValuesItMay) {
    const SoakConfig& cfg = GetParam();
    if (cfg.link == LinkKind::Tcp && QByteArray(TALVEK_SIM_EXE).isEmpty())
        GTEST_SKIP() << "no talvek-sim";
    const double seconds = EnvDouble("TALVEK_SOAK_SECONDS", 2.5);
    const uint64_t seed = cfg.seed + uint64_t(EnvDouble("TALVEK_SOAK_SEED", 1)) - 1;
    const bool inProcess = cfg.link == LinkKind::InProcess;
    const int timeoutMs = inProcess ? 30 : 60;
    const int maxDelayMs = inProcess ? 20 : 30;

    // A driver instance of its own: the library keeps one driver per load, so each
    // configuration loads its own copy and starts with an empty image.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("libTalvek_CPU_soak.so"));
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(TALVEK_REAL_DRIVER), copy));
    DriverLibrary library;
    QString error;
    ASSERT_TRUE(library.Load(copy, QString(), &error)) << error.toStdString();
    hooks = Hooks{};
    hooks.real = library.api();
    DriverApi api = library.api();
    api.RegistCallBackFuncIntf = &WrapRegister;
    api.ComCommunication = &WrapComCommunication;
    api.DataCom = &WrapDataCom;

    // Variables: per station a span of h words (three blocks), a span of j words, a span of l
    // bits and a span of h bits; the targets lie inside the spans, some overlap, and the words
    // between them must stay 0.
    const std::vector<int> stations =
        cfg.perStation ? std::vector<int>{1, 2, 3} : std::vector<int>{1};
    std::vector<Tag> tags;
    std::vector<Span> spans;
    std::vector<Target> targets;
    auto addTag = [&](const QString& name, const char* type, const QString& address, int count,
                      int station) {
        QString line =
            QStringLiteral("%1,%2,%3,%4").arg(name, QString::fromLatin1(type), address).arg(count);
        if (cfg.perStation) line += QStringLiteral(",%1").arg(station);
        Tag t;
        QString reason;
        EXPECT_TRUE(ParseTagDefinition(line, cfg.perStation, &t, &reason)) << reason.toStdString();
        tags.push_back(t);
        return int(tags.size()) - 1;
    };
    for (int s : stations) {
        const QString st = QString::number(s);
        spans.push_back({addTag(QStringLiteral("hw") + st, "h:word", QStringLiteral("0"), 96, s), s,
                         'h', false, 0, 96});
        spans.push_back({addTag(QStringLiteral("jw") + st, "j:word", QStringLiteral("300"), 40, s),
                         s, 'j', false, 300, 40});
        spans.push_back({addTag(QStringLiteral("lb") + st, "l:bit", QStringLiteral("0"), 48, s), s,
                         'l', true, 0, 48});
        // h bits 200.0 .. 201.15: address text "2000" is word 200, bit 0.
        spans.push_back({addTag(QStringLiteral("hb") + st, "h:bit", QStringLiteral("2000"), 32, s),
                         s, 'h', true, 200 * 16, 32});
        const std::pair<int, int> hWords[] = {{0, 1},  {5, 1},  {6, 1},  {13, 1}, {20, 1}, {31, 2},
                                              {40, 3}, {41, 1}, {60, 1}, {63, 2}, {77, 1}, {95, 1}};
        for (const auto& w : hWords)
            targets.push_back({addTag(QStringLiteral("h%1_%2").arg(s).arg(w.first), "h:word",
                                      QString::number(w.first), w.second, s),
                               s, 'h', false, w.first, w.second});
        for (int w : {300, 310, 339})
            targets.push_back(
                {addTag(QStringLiteral("j%1_%2").arg(s).arg(w), "j:word", QString::number(w), 1, s),
                 s, 'j', false, w, 1});
        for (int b : {0, 1, 7, 15, 16, 30, 47})
            targets.push_back(
                {addTag(QStringLiteral("l%1_%2").arg(s).arg(b), "l:bit", QString::number(b), 1, s),
                 s, 'l', true, b, 1});
        // Word 200 bit 3, word 200 bit 15, word 201 bit 0, word 201 bit 10.
        for (const char* text : {"2003", "200F", "2010", "201A"}) {
            QString reason;
            const QString a = QString::fromLatin1(text);
            int bitAddress = 0;
            ASSERT_TRUE(ParseAddress(0, a, &bitAddress, &reason));
            targets.push_back({addTag(QStringLiteral("hb%1_%2").arg(s).arg(a), "h:bit", a, 1, s), s,
                               'h', true, bitAddress, 1});
        }
    }

    std::map<CellKey, Cell> cells;
    for (const Target& t : targets)
        for (int i = 0; i < t.count; ++i) cells[{t.station, t.code, t.first + i, t.bit}];

    // Faults and the link.
    const FaultPlan faults =
        DrawFaults(seed, seconds, inProcess ? timeoutMs : timeoutMs * 1.5, maxDelayMs, stations,
                   cfg.perStation, inProcess ? 0.02 : 0.15);
    std::unique_ptr<Link> link;
    std::unique_ptr<SimProcess> simProcess;
    if (inProcess) {
        SimSettings ss;
        ss.faults =
            QStringList{QString::fromStdString(faults.script), QStringLiteral("seed=%1").arg(seed)};
        link = MakeSimLink(ss, LinkTiming::WithTimeout(timeoutMs), &error);
        ASSERT_TRUE(link) << error.toStdString();
    } else {
        simProcess = std::make_unique<SimProcess>(
            QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--seed"), QString::number(seed), QStringLiteral("--faults"),
                        QString::fromStdString(faults.script)});
        ASSERT_NE(simProcess->port(), 0) << "talvek-sim did not start";
        // Without the guard after each answer (5 ms by default), so that the faults come at
        // the loop's own rate; the guard has tests of its own.
        LinkTiming timing;
        timing.timeoutMs = timeoutMs;
        timing.guardMs = 0;
        link = MakeTcpLink(QStringLiteral("127.0.0.1"), simProcess->port(), timing);
        ASSERT_TRUE(link->Open(&error)) << error.toStdString();
    }

    HostSettings settings;
    settings.blockWords = kBlockWords;
    settings.retries = kRetries;
    settings.station = 1;
    settings.perStation = cfg.perStation;
    settings.binary = cfg.binary;
    settings.writeMode = 2;
    Session session(api, link.get(), settings, tags);
    session.Start(true);

    std::vector<WriteRecord> writes;
    std::map<int, int> writeByOwner;
    std::mt19937_64 rng(seed * 7919 + 17);
    std::uniform_real_distribution<double> u(0, 1);
    uint16_t nextValue = 0;
    int64_t refusedDown = 0;
    int64_t refused = 0, samples = 0, neverHeld = 0, reportsWithoutAbandon = 0,
            abandonsWithoutReport = 0, extraReports = 0;
    std::vector<std::string> problems;
    auto problem = [&](const std::string& what) {
        if (problems.size() < 20) problems.push_back(what);
    };

    auto issueWrite = [&]() {
        const Target& t = targets[size_t(rng() % targets.size())];
        QByteArray values;
        std::vector<uint16_t> written;
        for (int i = 0; i < t.count; ++i) {
            Cell& c = cells[{t.station, t.code, t.first + i, t.bit}];
            uint16_t v;
            if (t.bit) {
                v = c.lastWrite < 0 ? 1 : uint16_t(c.lastValue ? 0 : 1);
                values.append(char(v));
            } else {
                // Distinct values: a word that shows another word's value is caught.
                if (++nextValue == 0) ++nextValue;
                v = nextValue;
                values.append(char(v & 0xFF));
                values.append(char(v >> 8));
            }
            written.push_back(v);
        }
        const int op = session.Write(t.tag, values, t.count);
        const Operation& o = session.Op(op);
        if (o.state == Operation::Failed) {
            // In station mode a write to a station that is down is refused, with the reason.
            if (session.Station(t.station).state == StationState::Down &&
                o.reason.startsWith(QStringLiteral("refused: station"))) {
                ++refusedDown;
                return;
            }
            ++refused;
            problem("write refused: " + o.reason.toStdString());
            return;
        }
        WriteRecord w;
        w.op = op;
        w.ownerId = o.ownerId;
        w.station = t.station;
        writes.push_back(w);
        writeByOwner[o.ownerId] = int(writes.size()) - 1;
        for (int i = 0; i < t.count; ++i) {
            Cell& c = cells[{t.station, t.code, t.first + i, t.bit}];
            c.allowed.insert(written[size_t(i)]);
            c.lastWrite = int(writes.size()) - 1;
            c.lastValue = written[size_t(i)];
        }
    };

    // After each exchange: settle the writes by what DataCom returned and what the list
    // callback reported.
    int64_t seenDataCom = 0;
    // Read-plan entries seen, and those read well since the writes settled.
    using PlanKey = std::tuple<int, int, int, int>;
    std::set<PlanKey> planKeys, freshKeys;
    auto settle = [&]() {
        if (hooks.dataComCalls == seenDataCom) return;
        seenDataCom = hooks.dataComCalls;
        const VarInfo* v = hooks.record;
        const int status = v->status;
        const bool good = status == 1 || status == 100;
        const bool abandoned = !good && status != 0;
        // A record with status 0 (sent again) is not updated: it still shows the request before.
        if (SourceOf(v) == 0 && status != 0) {
            const PlanKey key{v->station, v->regType, v->address, v->count};
            planKeys.insert(key);
            if (good) freshKeys.insert(key);
        }
        if (good && SourceOf(v) == 1) {
            const auto it = writeByOwner.find(v->ownerId);
            if (it == writeByOwner.end()) {
                problem("good answer for an unknown write owner " + std::to_string(v->ownerId));
            } else if (writes[size_t(it->second)].state == WriteRecord::Pending) {
                writes[size_t(it->second)].state = WriteRecord::Confirmed;
            } else {
                problem("write " + std::to_string(v->ownerId) + " confirmed after it was settled");
            }
        }
        if (abandoned && hooks.abandonReports.empty()) ++abandonsWithoutReport;
        if (!abandoned && !hooks.abandonReports.empty()) ++reportsWithoutAbandon;
        if (hooks.abandonReports.size() > 1)
            extraReports += int64_t(hooks.abandonReports.size()) - 1;
        if (!hooks.abandonReports.empty()) {
            if (hooks.abandonReports.front() != v->ownerId)
                problem("abandonment reported for owner " +
                        std::to_string(hooks.abandonReports.front()) + ", request of owner " +
                        std::to_string(v->ownerId));
            // Every write still pending is dropped with the abandoned request: all of them, or
            // in station mode those of its station.
            for (WriteRecord& w : writes)
                if (w.state == WriteRecord::Pending && (!cfg.perStation || w.station == v->station))
                    w.state = WriteRecord::Reported;
        }
    };

    // The image may hold, for every word, 0, a value written to it, or a value the device held
    // (the device holds only written values); bits that are never written stay 0.
    QByteArray buf;
    auto sample = [&]() {
        ++samples;
        for (const Span& sp : spans) {
            if (!session.Values(sp.tag, &buf)) {
                problem("GetRegisterData refused a span");
                ++neverHeld;
                continue;
            }
            for (int i = 0; i < sp.count; ++i) {
                uint16_t value;
                if (sp.bit)
                    value = uint8_t(buf.at(i));
                else
                    value = uint16_t(uint8_t(buf.at(2 * i)) | uint8_t(buf.at(2 * i + 1)) << 8);
                const auto it = cells.find({sp.station, sp.code, sp.first + i, sp.bit});
                const bool ok =
                    it == cells.end() ? value == 0 : it->second.allowed.count(value) > 0;
                if (!ok) {
                    ++neverHeld;
                    problem("station " + std::to_string(sp.station) + " " + sp.code +
                            (sp.bit ? " bit " : " word ") + std::to_string(sp.first + i) +
                            " shows " + std::to_string(value) + ", never written there");
                }
            }
        }
    };

    // Phase 1: faults, writes between the reads.
    QElapsedTimer clock;
    clock.start();
    const qint64 limitMs = qint64(seconds * 3000) + 20000;
    bool overTime = false;
    while (uint64_t(session.stats().requests.load()) < faults.lastRequest) {
        if (u(rng) < 0.3) issueWrite();
        session.Step();
        settle();
        sample();
        if (clock.elapsed() > limitMs) {
            overTime = true;
            break;
        }
    }
    const qint64 faultPhaseMs = clock.elapsed();
    EXPECT_FALSE(overTime) << "the fault phase took longer than " << limitMs << " ms";

    // Phase 2: no more faults and no more writes. Every write settles; then every block of
    // the plan is read once more.
    int64_t steps = 0;
    auto pending = [&]() {
        for (const WriteRecord& w : writes)
            if (w.state == WriteRecord::Pending) return true;
        return false;
    };
    while (pending() && steps < 100000) {
        session.Step();
        settle();
        sample();
        ++steps;
    }
    // The driver's own end of a pass counts the write answers too, so the soak waits until every
    // entry of the plan has been read well once more.
    // A tag read in several requests is good again only once its pieces have been read in
    // order within one pass: the soak also waits for a fresh good reading of every tag.
    freshKeys.clear();
    std::vector<uint64_t> serialAtSettle(spans.size());
    TagReading reading;
    for (size_t k = 0; k < spans.size(); ++k) {
        ASSERT_TRUE(session.Reading(spans[k].tag, &reading));
        serialAtSettle[k] = reading.serial;
    }
    auto readingsFresh = [&]() {
        for (size_t k = 0; k < spans.size(); ++k) {
            session.Reading(spans[k].tag, &reading);
            if (reading.state != TagState::Good || reading.serial == serialAtSettle[k])
                return false;
        }
        return true;
    };
    for (int64_t i = 0; (freshKeys.size() < planKeys.size() || !readingsFresh()) && i < 100000;
         ++i) {
        session.Step();
        settle();
        sample();
        ++steps;
    }
    EXPECT_EQ(freshKeys.size(), planKeys.size()) << "the final pass did not complete";
    EXPECT_TRUE(readingsFresh()) << "a tag was not read afresh in the final phase";

    // What the device holds.
    auto areaType = [](char code, bool bit) {
        // Register types by device code: h 0/8, j 2/10, l 6.
        if (code == 'l') return 6;
        const int word = code == 'h' ? 8 : 10;
        return bit ? word - 8 : word;
    };
    std::map<std::pair<int, char>, std::map<int64_t, uint16_t>> device; // words by station, code
    sim::Stats simStats{};
    QString simSummary;
    if (inProcess) {
        sim::Device* d = SimDevice(link.get());
        ASSERT_NE(d, nullptr);
        simStats = d->GetStats();
        for (const Span& sp : spans) {
            const int64_t w0 = sp.bit ? sp.first / 16 : sp.first;
            const int64_t words = sp.bit ? (sp.count + 15) / 16 : sp.count;
            for (int64_t w = w0; w < w0 + words; ++w) {
                uint16_t v = 0;
                ASSERT_TRUE(d->StationMemory(sp.station).ReadWordAt(sp.code, w, v));
                device[{sp.station, sp.code}][w] = v;
            }
        }
    } else {
        link.reset(); // talvek-sim serves one connection at a time
        RawReader raw(simProcess->port());
        for (const Span& sp : spans) {
            const int64_t w0 = sp.bit ? sp.first / 16 : sp.first;
            const int words = sp.bit ? (sp.count + 15) / 16 : sp.count;
            std::vector<uint16_t> got;
            ASSERT_TRUE(raw.Read(sp.station, areaType(sp.code, false), int(w0), words, &got))
                << "reading the device back";
            for (int i = 0; i < words; ++i) device[{sp.station, sp.code}][w0 + i] = got[size_t(i)];
        }
        simSummary = simProcess->Stop();
        // The device counted the read-back requests too.
        simStats.requests =
            SummaryCount(simSummary, QStringLiteral("requests: (\\d+)")) - uint64_t(raw.requests);
        simStats.faultDrop = SummaryCount(simSummary, QStringLiteral("drop (\\d+)"));
        simStats.faultCorrupt = SummaryCount(simSummary, QStringLiteral("corrupt (\\d+)"));
        simStats.faultTruncate = SummaryCount(simSummary, QStringLiteral("truncate (\\d+)"));
        simStats.faultStray = SummaryCount(simSummary, QStringLiteral("stray (\\d+)"));
        simStats.faultDelay = SummaryCount(simSummary, QStringLiteral("delay (\\d+)"));
        simStats.faultGarbage = SummaryCount(simSummary, QStringLiteral("garbage (\\d+)"));
        simStats.faultOffline = SummaryCount(simSummary, QStringLiteral("offline (\\d+) in"));
        simStats.offlinePeriods = SummaryCount(simSummary, QStringLiteral("in (\\d+) periods"));
    }
    auto deviceUnit = [&](const CellKey& k) -> uint16_t {
        const auto& words = device[{k.station, k.code}];
        if (!k.bit) return words.at(k.unit);
        return uint16_t(words.at(k.unit / 16) >> (k.unit % 16) & 1);
    };

    // The image equals the device for every polled word and bit.
    int64_t imageDiffers = 0;
    for (const Span& sp : spans) {
        ASSERT_TRUE(session.Values(sp.tag, &buf));
        for (int i = 0; i < sp.count; ++i) {
            const uint16_t image =
                sp.bit ? uint16_t(uint8_t(buf.at(i)))
                       : uint16_t(uint8_t(buf.at(2 * i)) | uint8_t(buf.at(2 * i + 1)) << 8);
            const uint16_t dev = deviceUnit({sp.station, sp.code, sp.first + i, sp.bit});
            if (image != dev) {
                ++imageDiffers;
                problem("after the final pass station " + std::to_string(sp.station) + " " +
                        sp.code + (sp.bit ? " bit " : " word ") + std::to_string(sp.first + i) +
                        ": image " + std::to_string(image) + ", device " + std::to_string(dev));
            }
        }
    }

    // Every write: confirmed (and then, as the last one to its word or bit, held by the device)
    // or reported; anything else is lost silently.
    int64_t confirmed = 0, reported = 0, lostSilently = 0, sessionDisagrees = 0;
    for (const WriteRecord& w : writes) {
        const Operation& o = session.Op(w.op);
        if (w.state == WriteRecord::Confirmed) {
            ++confirmed;
            if (o.state != Operation::Done) ++sessionDisagrees;
        } else if (w.state == WriteRecord::Reported) {
            ++reported;
            if (o.state != Operation::Failed) ++sessionDisagrees;
        } else {
            ++lostSilently;
            problem("write of owner " + std::to_string(w.ownerId) +
                    " neither confirmed nor reported");
        }
    }
    for (const auto& entry : cells) {
        const Cell& c = entry.second;
        if (c.lastWrite < 0 || writes[size_t(c.lastWrite)].state != WriteRecord::Confirmed)
            continue;
        const uint16_t dev = deviceUnit(entry.first);
        if (dev != c.lastValue) {
            ++lostSilently;
            problem("confirmed write of owner " +
                    std::to_string(writes[size_t(c.lastWrite)].ownerId) + ": device holds " +
                    std::to_string(dev) + ", written " + std::to_string(c.lastValue));
        }
    }

    const Stats& st = session.stats();
    const std::string tag = std::string("[soak ") + cfg.label + "] ";
    std::printf("%sfault phase: %.1f s, script of %llu requests, final phase %lld steps\n",
                tag.c_str(), double(faultPhaseMs) / 1000, (unsigned long long)faults.lastRequest,
                (long long)steps);
    std::printf("%srequests: %lld (device counted %llu)\n", tag.c_str(),
                (long long)st.requests.load(), (unsigned long long)simStats.requests);
    std::printf("%sfaults injected: %llu (drop %llu, corrupt %llu, truncate %llu, stray %llu, "
                "garbage %llu, delay %llu, offline %llu requests)\n",
                tag.c_str(), (unsigned long long)simStats.FaultsTotal(),
                (unsigned long long)simStats.faultDrop, (unsigned long long)simStats.faultCorrupt,
                (unsigned long long)simStats.faultTruncate, (unsigned long long)simStats.faultStray,
                (unsigned long long)simStats.faultGarbage, (unsigned long long)simStats.faultDelay,
                (unsigned long long)simStats.faultOffline);
    std::printf("%sretries: %lld\n", tag.c_str(), (long long)st.retries.load());
    std::printf("%sabandoned requests: %lld (list callback reports %lld, build reports %lld)\n",
                tag.c_str(), (long long)st.abandoned.load(), (long long)hooks.abandonTotal,
                (long long)hooks.buildReports);
    std::printf("%swrites issued: %zu\n", tag.c_str(), writes.size());
    std::printf("%swrites confirmed: %lld\n", tag.c_str(), (long long)confirmed);
    std::printf("%swrites reported lost: %lld\n", tag.c_str(), (long long)reported);
    std::printf("%swrites refused, station down: %lld\n", tag.c_str(), (long long)refusedDown);
    std::printf("%swrites lost silently: %lld\n", tag.c_str(), (long long)lostSilently);
    std::printf("%simage samples: %lld, values never held: %lld, image differs after final pass: "
                "%lld\n",
                tag.c_str(), (long long)samples, (long long)neverHeld, (long long)imageDiffers);
    std::fflush(stdout);

    for (const std::string& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(lostSilently, 0);
    EXPECT_EQ(neverHeld, 0);
    EXPECT_EQ(imageDiffers, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(sessionDisagrees, 0) << "the tool's own write tracking differs from the reports";
    EXPECT_EQ(abandonsWithoutReport, 0);
    EXPECT_EQ(reportsWithoutAbandon, 0);
    EXPECT_EQ(extraReports, 0);
    EXPECT_EQ(hooks.outsideReports, 0);
    EXPECT_EQ(hooks.abandonTotal, st.abandoned.load());
    EXPECT_EQ(uint64_t(st.requests.load()), simStats.requests);
    EXPECT_TRUE(session.RecordIntact());
    // The soak did what it is for: faults of every kind, retries, abandoned requests, and
    // writes both confirmed and reported lost.
    EXPECT_GT(simStats.faultDrop, 0u);
    EXPECT_GT(simStats.faultCorrupt, 0u);
    EXPECT_GT(simStats.faultTruncate, 0u);
    EXPECT_GT(simStats.faultDelay, 0u);
    EXPECT_GT(simStats.faultOffline, 0u);
    EXPECT_GT(st.retries.load(), 0);
    EXPECT_GT(st.abandoned.load(), 0);
    EXPECT_GT(confirmed, 0);
    EXPECT_GT(reported + refusedDown, 0);
    if (!cfg.binary) {
        EXPECT_GT(hooks.buildReports, 0);
    }
}

// An answer that comes after the answer timeout must not be taken for the answer to a later
// request: answers carry no sequence number, and a read of another block of the same length
// would pass every check with the wrong words. Three blocks of 32 words hold values of their
// own; three answers come a quarter of a timeout late. Over TCP and over a pseudo-terminal. The
// image must never show a word of another block.
TEST(SoakLateAnswers, ALateAnswerIsNotTakenForTheNextOne) {
    if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
    constexpr int kTimeoutMs = 80;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile memory(dir.filePath(QStringLiteral("memory.txt")));
    ASSERT_TRUE(memory.open(QIODevice::WriteOnly));
    for (int w = 0; w < 96; ++w)
        memory.write(QStringLiteral("h:%1 = %2\n").arg(w).arg(0x1000 * (1 + w / 32) + w).toUtf8());
    memory.close();
    for (int run = 0; run < 4; ++run) {
        const bool binary = run & 1;
        const bool serial = run & 2;
        SCOPED_TRACE(std::string(binary ? "binary" : "ascii") + (serial ? " pty" : " tcp"));
        const QString copy = dir.filePath(QStringLiteral("libTalvek_CPU_late%1.so").arg(run));
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(TALVEK_REAL_DRIVER), copy));
        DriverLibrary library;
        QString error;
        ASSERT_TRUE(library.Load(copy, QString(), &error)) << error.toStdString();
        // Requests 1, 40 and 80 are answered late, and abandoned (no retries). Request 2 asks
        // for the next block and is answered slowly but in time: the late answer comes first.
        // Request 41 is answered at once: the late answer comes between requests.
        SimProcess sim({serial ? QStringLiteral("--pty") : QStringLiteral("--tcp"),
                        serial ? QStringLiteral("--idle-ms=500") : QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--memory"), memory.fileName(), QStringLiteral("--faults"),
                        QStringLiteral("delay:1@%1,delay:2@%2,delay:40@%1,delay:80@%1")
                            .arg(kTimeoutMs * 5 / 4)
                            .arg(kTimeoutMs * 3 / 4)});
        std::unique_ptr<Link> link;
        if (serial) {
            ASSERT_FALSE(sim.pty().isEmpty());
            SerialSettings line;
            line.device = sim.pty();
            line.baud = 115200;
            link = MakeSerialLink(line, LinkTiming::WithTimeout(kTimeoutMs));
        } else {
            ASSERT_NE(sim.port(), 0);
            link = MakeTcpLink(QStringLiteral("127.0.0.1"), sim.port(), LinkTiming::WithTimeout(kTimeoutMs));
        }
        ASSERT_TRUE(link->Open(&error)) << error.toStdString();
        std::vector<Tag> tags(1);
        QString reason;
        ASSERT_TRUE(ParseTagDefinition(QStringLiteral("all,h:word,0,96"), false, &tags[0], &reason));
        HostSettings settings;
        settings.blockWords = 32;
        settings.retries = 0;
        settings.binary = binary;
        Session session(library.api(), link.get(), settings, tags);
        session.Start(true);
        QByteArray values;
        int wrong = 0, good = 0;
        QElapsedTimer clock;
        clock.start();
        // Past the last delayed answer (request 80), bounded in time for a slow machine.
        while (session.stats().requests.load() < 100 && clock.elapsed() < 20000) {
            session.Step();
            ASSERT_TRUE(session.Values(0, &values));
            for (int w = 0; w < 96; ++w) {
                const int v = uint8_t(values.at(2 * w)) | uint8_t(values.at(2 * w + 1)) << 8;
                if (v != 0 && v != 0x1000 * (1 + w / 32) + w && ++wrong <= 3)
                    ADD_FAILURE() << "word " << w << " shows " << v << " after "
                                  << session.stats().requests.load() << " requests";
            }
            good = int(session.stats().good.load());
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(good, 50);
        EXPECT_GE(session.stats().abandoned.load(), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, Soak,
    ::testing::Values(SoakConfig{"ascii_sim", false, false, LinkKind::InProcess, 11},
                      SoakConfig{"binary_sim", true, false, LinkKind::InProcess, 12},
                      SoakConfig{"stations_sim", true, true, LinkKind::InProcess, 13},
                      SoakConfig{"ascii_tcp", false, false, LinkKind::Tcp, 14},
                      SoakConfig{"stations_tcp", true, true, LinkKind::Tcp, 15}),
    [](const ::testing::TestParamInfo<SoakConfig>& info) { return std::string(info.param.label); });

} // namespace

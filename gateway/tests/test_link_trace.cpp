// A gateway link's frame trace and packet capture, as talvek-host takes them (trace, trace-file,
// capture), against a talvek-sim over TCP: the capture read back by tshark and by a pcapng walker
// of its own, the trace file's lines, the trace in the log held to its rate, the files that
// cannot be written, two links naming one file; and the raised block size said once per link.
#include "config.h"
#include "gateway_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <functional>
#include <vector>

namespace {

// Generous: the machine may be loaded by other work.
constexpr int kWaitMs = 20000;

// The frames of the plan below, in the ASCII framing: speed (float32 at h:100) in one request
// of 2 words, level (h:102) in one of 1, and the device's answers from its memory.
const QByteArray kReadSpeed("\x02rhC800000479\x03");
const QByteArray kSpeedAnswer("\x02r3412785616\x03");
const QByteArray kReadLevel("\x02rhCC00000282\x03");
const QByteArray kLevelAnswer("\x02r070039\x03");

// One record of a capture: its header's kind, flags and outcome, and the frame after it.
struct Packet {
    int kind = 0;  // 1 request, 2 answer, ...
    int flags = 0; // bit 0: the outcome is set
    int outcome = 0;
    QByteArray frame;
};

Packet FromData(const QByteArray& data) {
    Packet p;
    if (data.size() < 28 || !data.startsWith("TV")) return p;
    auto be32 = [&](int at) {
        return int(quint32(quint8(data[at])) << 24 | quint32(quint8(data[at + 1])) << 16 |
                   quint32(quint8(data[at + 2])) << 8 | quint32(quint8(data[at + 3])));
    };
    p.kind = quint8(data[4]);
    p.flags = quint8(data[13]);
    p.outcome = be32(20);
    p.frame = data.mid(quint8(data[3]));
    return p;
}

// The packets of a little-endian pcapng file, block by block.
std::vector<Packet> WalkPcapng(const QByteArray& file) {
    auto u32 = [&](int at) {
        return quint32(quint8(file[at])) | quint32(quint8(file[at + 1])) << 8 |
               quint32(quint8(file[at + 2])) << 16 | quint32(quint8(file[at + 3])) << 24;
    };
    std::vector<Packet> out;
    for (int at = 0; at + 12 <= int(file.size()) && u32(at + 4) >= 12; at += int(u32(at + 4)))
        if (u32(at) == 6) out.push_back(FromData(file.mid(at + 28, int(u32(at + 20)))));
    return out;
}

// The packets as tshark reads them; empty when it could not.
std::vector<Packet> ReadWithTshark(const QString& tshark, const QString& file) {
    QProcess p;
    p.start(tshark, {QStringLiteral("-r"), file, QStringLiteral("-T"), QStringLiteral("fields"),
                     QStringLiteral("-e"), QStringLiteral("data")});
    std::vector<Packet> out;
    if (!p.waitForFinished(kWaitMs) || p.exitCode() != 0) return out;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) out.push_back(FromData(QByteArray::fromHex(line.trimmed())));
    return out;
}

// The frames of the records of one kind, each once, in their first order.
QList<QByteArray> Frames(const std::vector<Packet>& packets, int kind) {
    QList<QByteArray> frames;
    for (const Packet& p : packets)
        if (p.kind == kind && !frames.contains(p.frame)) frames << p.frame;
    return frames;
}

int Count(const QString& text, const QString& what) {
    return int(text.count(what));
}

// A talvek-sim over TCP holding the plan's values, and a gateway whose link plc reads them.
class LinkTrace : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString::fromUtf8(TALVEK_SIM_EXE).isEmpty())
            GTEST_SKIP() << "no talvek-sim in this build";
        Write("mem.txt", QStringLiteral("h:100 = 0x1234 0x5678 0x0007\n"));
        sim_ = std::make_unique<SimProcess>(
            QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--memory"), Path("mem.txt")});
        ASSERT_FALSE(sim_->where().isEmpty());
        Write("tags.csv", QStringLiteral("speed,h:word,100,2,,float32\nlevel,h:word,102,1\n"));
        Write("map.txt", QStringLiteral("holding 0 plc/level\n"));
    }
    QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    void Write(const char* name, const QString& text) { WriteText(Path(name), text); }
    // The configuration: link plc to the simulator with `keys`, then `more` sections.
    void Configure(const QString& keys, const QString& more = QString()) {
        Write("gw.conf", QStringLiteral("[modbus]\nlisten = 127.0.0.1:0\nmap = map.txt\n"
                                        "[link plc]\ntcp = %1\ntags = tags.csv\ncycle = 20ms\n"
                                        "timeout = 500ms\n%2%3")
                             .arg(sim_->where(), keys, more));
    }
    // Waits until `done` holds; false when it did not in time.
    static bool WaitFor(const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > kWaitMs) return false;
            QThread::msleep(20);
        }
        return true;
    }
    QString Read(const char* name) const {
        QFile f(Path(name));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

// Every exchange of the link goes into its capture and its trace file as talvek-host writes
// them, the requests of the raised block size among them; the raise is logged once.
TEST_F(LinkTrace, CaptureAndTraceFileHoldTheExchanges) {
    Configure(QStringLiteral("block-words = 1\ntrace-file = plc.trace\ncapture = plc.pcapng\n"));
    GatewayProcess gw(Path("gw.conf"));
    // Both requests of a pass answered, and the next pass begun.
    ASSERT_TRUE(WaitFor([&] { return Count(Read("plc.trace"), QStringLiteral(" send ")) >= 4; }))
        << gw.Log().toStdString() << Read("plc.trace").toStdString();
    EXPECT_EQ(gw.Stop(), 0);
    const QString log = gw.Log();
    EXPECT_EQ(Count(log, QStringLiteral("link plc: block size raised from 1 to 2 words, so that "
                                        "each value of several words is read and written in one "
                                        "request (longest: speed (float32, 2 words))")),
              1)
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("trace: "))) << "trace-file, not the log";

    // The trace file: "TIME  send  #N  14 B  02 72 ..." and the answer with its outcome.
    const QString trace = Read("plc.trace");
    const QRegularExpression send(
        QStringLiteral("^\\d+ send +#1  14 B  02 72 68 43 38 30 30 30 30 30 34 37 39 03  "
                       "\\|\\.rhC800000479\\.\\|$"),
        QRegularExpression::MultilineOption);
    const QRegularExpression recv(
        QStringLiteral("^\\d+ recv +#1  13 B  02 72 33 34 31 32 37 38 35 36 31 36 03  "
                       "\\|\\.r3412785616\\.\\|  rtt \\d+ us  outcome 1 good$"),
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(send.match(trace).hasMatch()) << trace.toStdString();
    EXPECT_TRUE(recv.match(trace).hasMatch()) << trace.toStdString();
    EXPECT_TRUE(trace.contains(QStringLiteral("send    #2  14 B  02 72 68 43 43 30 30 30 30 30 32 "
                                              "38 32 03")))
        << trace.toStdString();

    // The capture, by the walker and by tshark: the requests and answers, every answer with
    // the driver's outcome "good".
    QFile f(Path("plc.pcapng"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<std::pair<const char*, std::vector<Packet>>> readers{
        {"walker", WalkPcapng(f.readAll())}};
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (!tshark.isEmpty()) readers.push_back({"tshark", ReadWithTshark(tshark, Path("plc.pcapng"))});
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.first);
        const std::vector<Packet>& packets = reader.second;
        ASSERT_GE(packets.size(), 8u);
        EXPECT_EQ(Frames(packets, 1), (QList<QByteArray>{kReadSpeed, kReadLevel}));
        EXPECT_EQ(Frames(packets, 2), (QList<QByteArray>{kSpeedAnswer, kLevelAnswer}));
        int answers = 0, good = 0;
        for (const Packet& p : packets) {
            answers += p.kind == 2;
            good += p.kind == 2 && (p.flags & 1) && p.outcome == 1;
        }
        EXPECT_EQ(good, answers) << "answers without the driver's outcome 1";
    }
    if (tshark.isEmpty()) std::printf("tshark not installed: the capture was read by the walker only\n");
}

// trace = yes writes the lines into the log, at most 100 a second a link: a link traced flat
// out (the built-in simulator answers at once) is held back and says how much, and the lines
// of another link still get through.
TEST_F(LinkTrace, TraceInTheLogIsHeldToItsRate) {
    Configure(QStringLiteral("trace = yes\n"),
              QStringLiteral("[link fast]\nsim = yes\ntags = tags.csv\ncycle = 0\ntrace = yes\n"));
    QElapsedTimer ran;
    ran.start();
    GatewayProcess gw(Path("gw.conf"));
    ASSERT_TRUE(gw.WaitForLog([](const QString& log) {
        return log.contains(QStringLiteral("link fast: ")) &&
               log.contains(QStringLiteral(" trace lines not logged (at most 100 a second; "
                                           "trace-file takes every line)")) &&
               log.contains(QStringLiteral("link plc: trace: "));
    })) << gw.Log().right(3000).toStdString();
    EXPECT_EQ(gw.Stop(), 0);
    const double seconds = double(ran.elapsed()) / 1000;
    const QString log = gw.Log();
    const int fast = Count(log, QStringLiteral("link fast: trace: "));
    EXPECT_LE(fast, 100 * (int(seconds) + 2)) << seconds << " s";
    const QRegularExpression plcSend(
        QStringLiteral("^talvek-gateway: link plc: trace: \\d+ send +#1  14 B  02 72 68 43 38 30 "
                       "30 30 30 30 36 37 42 03  \\|\\.rhC80000067B\\.\\|$"),
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(plcSend.match(log).hasMatch()) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("outcome 1 good"))) << log.toStdString();
}

// A file that cannot be created stops the start, one that cannot be written is logged: in
// talvek-host's words, the key as the file names it.
TEST_F(LinkTrace, FilesThatCannotBeWrittenAreSaid) {
    struct Case {
        const char* keys;
        bool starts;
        const char* said; // after "talvek-gateway: error: link plc: "; %1 the test's folder
    } cases[] = {
        {"capture = no/such/c.pcapng", false,
         "capture: cannot create %1/no/such/c.pcapng: No such file or directory"},
        {"trace-file = no/such/t.txt", false,
         "trace-file: cannot create %1/no/such/t.txt: No such file or directory"},
        {"trace-file = /dev/full", true, "trace-file /dev/full: cannot write: No space left on device"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.keys);
        Configure(QLatin1String(k.keys) + QLatin1Char('\n'));
        GatewayProcess gw(Path("gw.conf"));
        QString said = QStringLiteral("talvek-gateway: error: link plc: ") + QString::fromUtf8(k.said);
        if (said.contains(QStringLiteral("%1"))) said = said.arg(dir_.path());
        if (!k.starts) {
            EXPECT_EQ(gw.Wait(kWaitMs), 2);
        } else {
            ASSERT_TRUE(gw.WaitForLog([&](const QString& log) { return log.contains(said); }))
                << gw.Log().toStdString();
            EXPECT_EQ(gw.Stop(), 0);
        }
        EXPECT_EQ(Count(gw.Log(), said), 1) << gw.Log().toStdString();
    }
}

// Two links may not write one file, nor one link its trace and capture into one: parsed
// in-process, one case a row, and --check says so.
TEST(LinkTraceFiles, OneFileForTwoUsesIsRefused) {
    QTemporaryDir dir;
    WriteText(dir.filePath(QStringLiteral("tags.csv")), QStringLiteral("level,h:word,100,1\n"));
    QDir(dir.path()).mkdir(QStringLiteral("sub"));
    struct Case {
        const char* a; // link a's keys
        const char* b; // link b's keys
        const char* error; // null: a good file; %1 the folder
    } cases[] = {
        {"capture = c.pcapng", "capture = c.pcapng",
         "gw.conf:8: link b: capture %1/c.pcapng is link a's capture as well (line 4)"},
        {"trace-file = x", "capture = sub/../x",
         "gw.conf:8: link b: capture %1/sub/../x is link a's trace-file as well (line 4)"},
        {"trace-file = %1/t.txt", "trace-file = t.txt", "link b: trace-file %1/t.txt is link a's"},
        {"trace-file = same\ncapture = same", "trace = yes",
         "gw.conf:5: link a: capture %1/same is link a's trace-file as well (line 4)"},
        {"trace-file = a.txt\ncapture = a.pcapng", "trace-file = b.txt\ncapture = b.pcapng", nullptr},
        {"trace = yes", "trace = yes", nullptr},
    };
    const QString conf = dir.filePath(QStringLiteral("gw.conf"));
    const auto inDir = [&](const char* text) {
        const QString t = QString::fromUtf8(text);
        return t.contains(QStringLiteral("%1")) ? t.arg(dir.path()) : t;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.a);
        const QString text = QStringLiteral("[web]\n[link a]\nsim = yes\n%1\ntags = tags.csv\n"
                                            "[link b]\nsim = yes\n%2\ntags = tags.csv\n")
                                 .arg(inDir(k.a), QLatin1String(k.b));
        talvek::gateway::GatewayConfig c;
        QStringList errors;
        talvek::gateway::ParseConfig(text, conf, &c, &errors);
        if (!k.error) {
            EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
            continue;
        }
        ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(errors.at(0).contains(inDir(k.error)))
            << errors.at(0).toStdString();
    }
    WriteText(conf, QStringLiteral("[web]\n[link a]\nsim = yes\ntags = tags.csv\ncapture = c\n"
                                   "[link b]\nsim = yes\ntags = tags.csv\ncapture = c\n"));
    QProcess p;
    p.start(QString::fromUtf8(TALVEK_GATEWAY_EXE),
            {QStringLiteral("--config"), conf, QStringLiteral("--check")});
    ASSERT_TRUE(p.waitForFinished(kWaitMs));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError())
                    .contains(QStringLiteral("link b: capture %1/c is link a's capture as well")
                                  .arg(dir.path())));
}

} // namespace

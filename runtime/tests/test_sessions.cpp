// Several sessions in one process: each on a private copy of the driver and a thread of its
// own, against a talvek-sim of its own. Each gets its own callbacks: its one-shot reads
// complete on it, never on the other, and its values are its own device's.
#include "driver_api.h"
#include "link.h"
#include "session.h"
#include "sim_process.h"
#include "tags.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace talvek::runtime;

namespace {

struct Line {
    std::unique_ptr<SimProcess> sim;
    DriverLibrary driver;
    std::unique_ptr<Link> link;
    std::unique_ptr<Session> session;
    int reads = 0, readsDone = 0;
    bool valuesOwn = true;
};

TEST(Sessions, TwoSessionsOnTwoDriverCopiesEachGetTheirOwnCallbacks) {
    if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim in this build";
    QTemporaryDir dir;
    const TagFileResult tags = ParseTags(
        QStringLiteral("id,h:word,100,1\nother,h:word,200,2\n"), QStringLiteral("t.csv"), true);
    ASSERT_TRUE(tags.error.isEmpty()) << tags.error.toStdString();
    Line lines[2];
    for (int i = 0; i < 2; ++i) {
        Line& l = lines[i];
        const QString memory = dir.filePath(QStringLiteral("m%1.txt").arg(i));
        QFile f(memory);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("h:100 = %1\nh:200 = %2 %3\n").arg(100 + i).arg(i).arg(i).toUtf8());
        f.close();
        l.sim = std::make_unique<SimProcess>(QStringList{QStringLiteral("--tcp"),
                                                         QStringLiteral("127.0.0.1:0"),
                                                         QStringLiteral("--memory"), memory});
        ASSERT_NE(l.sim->port(), 0);
        // A copy under a name of its own is a library of its own: its own driver object.
        const QString copy = dir.filePath(QStringLiteral("libTalvek_CPU_%1.so").arg(i));
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(TALVEK_REAL_DRIVER), copy));
        QString error;
        ASSERT_TRUE(l.driver.Load(copy, QString(), &error)) << error.toStdString();
        l.link = MakeTcpLink(QStringLiteral("127.0.0.1"), l.sim->port(),
                             LinkTiming::WithTimeout(1000));
        ASSERT_TRUE(l.link->Open(&error)) << error.toStdString();
        l.session = std::make_unique<Session>(l.driver.api(), l.link.get(), HostSettings{},
                                              tags.tags);
    }
    // Both threads poll at once; each asks for one-shot reads as it goes and waits for them.
    auto run = [](Line* l, int id) {
        l->session->Start(true);
        QElapsedTimer clock;
        clock.start();
        while (l->readsDone < 20 && clock.elapsed() < 30000) {
            const int op = l->session->ReadOnce(0);
            if (op < 0) {
                l->session->Step();
                continue;
            }
            ++l->reads;
            while (l->session->Op(op).state == Operation::Pending && clock.elapsed() < 30000)
                l->session->Step();
            if (l->session->Op(op).state == Operation::Done) ++l->readsDone;
            l->session->Release(op);
            TagReading r;
            if (l->session->Reading(0, &r) && r.state == TagState::Good &&
                (r.units.size() != 1 || r.units[0] != 100 + id))
                l->valuesOwn = false;
        }
    };
    std::thread a(run, &lines[0], 0), b(run, &lines[1], 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Session& s = *lines[i].session;
        EXPECT_EQ(lines[i].readsDone, 20) << "reads asked " << lines[i].reads;
        EXPECT_TRUE(lines[i].valuesOwn);
        // Each one-shot read was notified to the session that asked for it, once.
        EXPECT_EQ(s.stats().notifications.load(), lines[i].reads);
        TagReading r;
        ASSERT_TRUE(s.Reading(1, &r));
        EXPECT_EQ(r.state, TagState::Good);
        EXPECT_EQ(r.units, (std::vector<uint16_t>{uint16_t(i), uint16_t(i)}));
    }
}

} // namespace

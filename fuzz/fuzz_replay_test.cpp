// Replays the committed seed corpus and every kept finding of each fuzz target.
#include "fuzz_targets.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <string>

namespace {

// The name serves twice: as the folder looked up below corpus and regressions, and as the suffix
// of the test's name.
struct Target {
    const char* name;
    int (*entry)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"answer", FuzzAnswer},
    {"address", FuzzAddress},
    {"plan", FuzzPlan},
    {"register_access", FuzzRegisterAccess},
    {"api", FuzzApi},
#ifdef TALVEK_FUZZ_HAVE_SIM
    {"sim_framer", FuzzSimFramer},
#endif
#ifdef TALVEK_FUZZ_HAVE_GATEWAY
    {"modbus_server", FuzzModbusServer},
    {"tag_write", FuzzTagWrite},
    {"gateway_config", FuzzGatewayConfig},
#endif
#ifdef TALVEK_GATEWAY_SPARKPLUG
    {"sparkplug_command", FuzzSparkplugCommand},
#endif
#ifdef TALVEK_FUZZ_HAVE_GATEWAY_WEB
    {"console_write", FuzzConsoleWrite},
#endif
};

// Each row of kTargets becomes one test, so a target's replay can be run or filtered by itself.
class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, CorpusAndFindingsRunClean) {
    const Target& t = GetParam();
    int files = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        // For the target "plan" this gives corpus/plan and then regressions/plan below
        // TALVEK_FUZZ_DIR. A folder that does not exist lists no files, so a target without kept
        // findings needs no empty folder.
        QDir dir(QStringLiteral(TALVEK_FUZZ_DIR "/%1/%2")
                     .arg(QLatin1String(kind), QLatin1String(t.name)));
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
            const QByteArray bytes = f.readAll();
            // A broken invariant aborts the process, so this trace only helps with failures that
            // GoogleTest itself reports.
            SCOPED_TRACE(dir.filePath(name).toStdString());
            t.entry(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
            ++files;
        }
    }
    // The count covers both folders together.
    EXPECT_GT(files, 0) << "no seed corpus for " << t.name;
    // The empty input and a few fixed patterns, always.
    static const uint8_t patterns[][8] = {
        {0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4, 5, 6, 7, 8}};
    t.entry(nullptr, 0);
    for (const auto& p : patterns) t.entry(p, sizeof p);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             // GoogleTest takes only letters, digits and underscores here, which
                             // limits the names in kTargets.
                             return std::string(info.param.name);
                         });

} // namespace

// talvek-host: polls a real or simulated PLC from the command line through the Talvek CPU
// driver, loaded at run time as a host runtime loads it.
#include "cli.h"
#include "commands.h"
#include "driver_api.h"
#include "format.h"
#include "link.h"
#include "report.h"
#include "session.h"
#include "sim_link.h"
#include "tags.h"
#include "wire_trace.h"

#include <QtCore/QCoreApplication>

using namespace talvek::host;

namespace {

std::unique_ptr<Link> MakeLink(const Options& o, QString* error) {
    switch (o.kind) {
    case Options::Tcp:
        return MakeTcpLink(o.tcpHost, o.tcpPort, o.timing);
    case Options::Serial:
        return MakeSerialLink(o.serial, o.timing);
    case Options::Sim:
    case Options::None:
        break;
    }
    return MakeSimLink(o.sim, o.timing, error);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    Options o;
    QString error;
    // --config FILE: the file's options first, so that the command line's take precedence.
    const ConfigResult config = ApplyConfigFile(args, ConfigOptions());
    if (!config.error.isEmpty()) return Fail(kExitUsage, config.error);
    args = config.args;
    if (!ParseCommandLine(args, &o, &error)) {
        Err(QStringLiteral("talvek-host: %1\nTry 'talvek-host --help'.\n").arg(error));
        return kExitUsage;
    }
    if (o.version) {
        Out(QStringLiteral("talvek-host " TALVEK_VERSION_STRING "\n"));
        return kExitOk;
    }
    if (o.help) {
        Out(HelpText(o.command));
        return kExitOk;
    }
    const Command* command = FindCommand(o.command);
    if (!command) return Fail(kExitUsage, QStringLiteral("unknown command '%1'").arg(o.command));
    SetSignedWords(o.signedWords);
    SetRawValues(o.raw);

    std::vector<Tag> tags;
    Job job;
    TagSources sources;
    sources.files = o.tagFiles;
    sources.definitions = o.tagDefinitions;
    sources.encoding = o.tagsEncoding;
    sources.perStation = o.settings.perStation;
    sources.station = o.settings.station;
    if (!LoadTags(sources, &tags, &error)) return Fail(kExitUsage, error);
    // Multi-word values of a tag that names no order are in the link's order.
    for (Tag& t : tags) ApplyDefaultOrder(&t.valueSpec, o.order);
    if (!command->prepare(o, &tags, &job, &error)) return Fail(kExitUsage, error);
    for (Tag& t : tags) ApplyDefaultOrder(&t.valueSpec, o.order);

    DriverLibrary driver;
    if (!driver.Load(o.driverPath, QCoreApplication::applicationDirPath(), &error))
        return Fail(kExitDriver, error);

    std::unique_ptr<Link> link = MakeLink(o, &error);
    if (!link)
        return Fail(error.startsWith(QStringLiteral("--sim")) ? kExitUsage : kExitLink, error);
    // The trace and the capture watch the link from its opening on.
    // The trace goes to stderr or to --trace-file; the capture to --capture, named after the
    // link.
    QString unopened;
    std::unique_ptr<WireTrace> wire =
        OpenWireTrace(o, *link, QStringLiteral("talvek-host " TALVEK_VERSION_STRING),
                      QStringLiteral("--"), WireTrace::Lines(), &unopened);
    if (!unopened.isEmpty()) return Fail(kExitUsage, unopened);
    if (wire) link->SetObserver(wire.get());
    if (!link->Open(&error)) {
        // A poll keeps trying to connect; the other commands need the link now.
        if (!(command->waitsForLink && o.kind == Options::Tcp)) return Fail(kExitLink, error);
        Err(QStringLiteral("talvek-host: %1 (trying again)\n").arg(error));
    }

    InstallSignalHandlers();
    Session session(driver.api(), link.get(), o.settings, std::move(tags));
    session.SetWireTrace(wire.get());
    if (!session.BlockNote().isEmpty())
        Err(QStringLiteral("talvek-host: %1\n").arg(session.BlockNote()));
    const int rc = command->run(session, o, job);
    if (wire) {
        wire->Flush();
        const QString failed = wire->Error();
        if (!failed.isEmpty()) {
            Err(QStringLiteral("talvek-host: %1\n").arg(failed));
            return rc == kExitOk ? kExitIncomplete : rc;
        }
    }
    return rc;
}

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

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>

using namespace talvek::host;

namespace {

// The variables: the tag files, then the --var options. Names are unique across all of them.
bool LoadVariables(const Options& o, std::vector<Tag>* tags, QString* error) {
    QHash<QString, int> byName;
    auto add = [&](Tag t) {
        const auto it = byName.constFind(t.name);
        if (it != byName.constEnd()) {
            *error = QStringLiteral("%1: duplicate name '%2' (first in %3)")
                         .arg(t.Where(), t.name, (*tags)[size_t(*it)].Where());
            return false;
        }
        // Without station mode every variable is read from --station: a station column that
        // names another would label that station's values as its own.
        if (!o.settings.perStation && t.station >= 0 && t.station != o.settings.station) {
            *error = QStringLiteral("%1: '%2' is on station %3, but without --per-station "
                                    "--binary every variable is read from station %4")
                         .arg(t.Where(), t.name)
                         .arg(t.station)
                         .arg(o.settings.station);
            return false;
        }
        byName.insert(t.name, int(tags->size()));
        tags->push_back(std::move(t));
        return true;
    };
    for (const QString& file : std::as_const(o.tagFiles)) {
        TagFileResult r = ReadTagFile(file, o.settings.perStation, o.tagsEncoding);
        if (!r.error.isEmpty()) {
            *error = r.error;
            return false;
        }
        tags->reserve(tags->size() + r.tags.size());
        for (Tag& t : r.tags)
            if (!add(std::move(t))) return false;
    }
    for (const QString& definition : std::as_const(o.tagDefinitions)) {
        Tag t;
        QString reason;
        if (!ParseTagDefinition(definition, o.settings.perStation, &t, &reason)) {
            *error = QStringLiteral("--var '%1': %2").arg(definition, reason);
            return false;
        }
        t.source = QStringLiteral("--var '%1'").arg(definition);
        if (!add(std::move(t))) return false;
    }
    return true;
}

std::unique_ptr<Link> MakeLink(const Options& o, QString* error) {
    switch (o.link) {
    case Options::Tcp:
        return MakeTcpLink(o.tcpHost, o.tcpPort, o.timing);
    case Options::Serial:
        return MakeSerialLink(o.serial, o.timing);
    case Options::Sim:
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

    std::vector<Tag> tags;
    Job job;
    if (!LoadVariables(o, &tags, &error) || !command->prepare(o, &tags, &job, &error))
        return Fail(kExitUsage, error);

    DriverLibrary driver;
    if (!driver.Load(o.driverPath, QCoreApplication::applicationDirPath(), &error))
        return Fail(kExitDriver, error);

    std::unique_ptr<Link> link = MakeLink(o, &error);
    if (!link)
        return Fail(error.startsWith(QStringLiteral("--sim")) ? kExitUsage : kExitLink, error);
    if (!link->Open(&error)) {
        // A poll keeps trying to connect; the other commands need the link now.
        if (!(command->waitsForLink && o.link == Options::Tcp)) return Fail(kExitLink, error);
        Err(QStringLiteral("talvek-host: %1 (trying again)\n").arg(error));
    }

    InstallSignalHandlers();
    Session session(driver.api(), link.get(), o.settings, std::move(tags));
    return command->run(session, o, job);
}

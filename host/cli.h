// Command line of talvek-host.
#ifndef TALVEK_HOST_CLI_H
#define TALVEK_HOST_CLI_H

#include "config_file.h"
#include "link.h"
#include "sample_log.h"
#include "session.h"
#include "settings.h"
#include "sim_link.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace talvek::host {

// The tool is built on the runtime; its names are used as the tool's own.
using namespace talvek::runtime;

// Exit codes a script can rely on.
enum ExitCode {
    kExitOk = 0,         // everything asked for was done
    kExitIncomplete = 1, // a variable was not read, a write or one-shot read not confirmed
    kExitUsage = 2,      // bad command line, tag file or value: nothing was polled
    kExitDriver = 3,     // the driver library would not load or lacks an export
    kExitLink = 4,       // the link could not be opened
    kExitInterrupted = 130,
    kExitOutputClosed = 141, // standard output was closed (a reader such as head ended)
};

// Version of the JSON documents and lines the tool prints (their "version" field). It goes up
// when a field changes meaning or goes away; new fields may come without it.
constexpr int kJsonVersion = 1;

// What the command line asks for: the settings of the table (runtime/settings.h), and the
// command with its arguments.
struct Options : ToolSettings {
    QString command; // read, poll, write, once, bench; empty with --help or --version
    QStringList arguments;
    bool help = false;
    bool version = false;
    // The options given, by their long name, in order.
    QStringList given;
};

// The commands: their help, and the options only some of them take. The one list of them:
// the parser, --help, `help COMMAND` and --config's merging read it.
struct CommandInfo {
    const char* name;
    const char* synopsis; // its line in --help's list of commands
    const char* help;     // the text of `help COMMAND`
    QStringList ownOptions; // command-bound options this command takes
};
const std::vector<CommandInfo>& CommandTable();
// The table's entry of a command, or null.
const CommandInfo* FindCommandInfo(const QString& name);

// Every long option, as a settings file (--config) may give it.
std::vector<ConfigOption> ConfigOptions();

// Parses the arguments after the program name. False with a message on a usage error.
bool ParseCommandLine(const QStringList& args, Options* options, QString* error);

// The text of --help: the general one, or one command's.
QString HelpText(const QString& command);

} // namespace talvek::host

#endif

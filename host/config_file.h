// The settings file of `talvek-host --config FILE`: long options in an INI file that Qt's
// QSettings reads, merged with the command line, which takes precedence.
//
//   # plant A, line 2
//   tcp = 192.0.2.10:5020
//   binary = true
//   tags = plant.csv, utilities.csv
//   var = "speed,h:word,100,2,,float32"
//
// A key is a long option without its dashes. A flag takes yes or no (also true/false, on/off,
// 1/0); no leaves it out. Every value is checked as the command line checks it, and a bad one
// is refused with the file's name and line. Sections only group keys: [link] tcp = ... is the option tcp. An
// option that may be given several times (tags, var, ...) takes a list: items separated by
// commas, a value that holds commas in double quotes. Every other value is one value; commas
// in it are kept. An option given on the command line replaces the file's (all its values).
#ifndef TALVEK_HOST_CONFIG_FILE_H
#define TALVEK_HOST_CONFIG_FILE_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <vector>

namespace talvek::host {

struct ConfigOption {
    QString name;            // without the dashes: "tcp", "per-station"
    QString alias;           // a further name the file may give it by (an older one)
    bool takesValue = true;  // false: a flag
    bool repeatable = false; // may be given several times (values add up)
    // Options of one group replace one another ("link": tcp, serial, sim): one of them on the
    // command line leaves out all of the file's.
    QString group;
    // The file's option is left out when the command line gives one of these (baud: tcp, sim).
    QStringList notWith;
    // The commands the option goes with (duration: poll, bench); empty: all of them. The
    // file's option is left out for any other command.
    QStringList commands;
    // Checks one value: empty when good, else the refusal ("invalid value ..."), which the
    // file's line is put before. `key` is the name as the file gives it.
    std::function<QString(const QString& value, const QString& key)> check;
};

struct ConfigResult {
    QStringList args; // the merged command line (after the program name)
    QString error;    // "FILE:LINE: reason" or "FILE: reason"; empty when all is well
};

// The options of the file at `path`, as arguments, followed by `args`, less the file's options
// that `args` gives too. `args` are the arguments after the program name, without --config.
ConfigResult MergeConfig(const QString& path, const QStringList& args,
                         const std::vector<ConfigOption>& options);

// Finds "--config FILE" or "--config=FILE" in `args` (before a "--") and replaces it by the
// file's options as MergeConfig does. Without --config the arguments come back unchanged.
ConfigResult ApplyConfigFile(const QStringList& args, const std::vector<ConfigOption>& options);

} // namespace talvek::host

#endif

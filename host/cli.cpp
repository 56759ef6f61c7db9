/*
 * Turns the program's arguments into Options, and the settings table into the option list for a
 * settings file. The parser walks the arguments once, applying each value as it comes and noting
 * the options given. Checks that need the whole line follow the loop: one link, the link's
 * settings, the log options, and options against the command. Parsing stops at the first error
 * with its message, by which time the Options may be partly filled.
 */
#include "cli.h"

#include "tags.h"

namespace talvek::host {

namespace {

// The commands an option belongs to; empty for an option every command takes.
QStringList CommandsTaking(const QString& dashed) {
    QStringList names;
    for (const CommandInfo& c : CommandTable())
        if (c.ownOptions.contains(dashed)) names << QLatin1String(c.name);
    return names;
}

} // namespace

std::vector<ConfigOption> ConfigOptions() {
    const QStringList link{QStringLiteral("tcp"), QStringLiteral("serial"), QStringLiteral("sim")};
    std::vector<ConfigOption> options;
    for (const Setting& s : Settings()) {
        if (!s.Takes(kHostFile)) continue;
        const QString name = QLatin1String(s.key);
        const QString dashed = QStringLiteral("--") + name;
        ConfigOption c;
        c.name = name;
        if (s.alias) c.alias = QLatin1String(s.alias);
        c.takesValue = s.kind != Setting::Flag;
        c.repeatable = s.repeatable;
        // The file's values are checked where they are written, to name the line.
        const Setting* setting = &s;
        // Applies the value to a throwaway Options, so checking changes nothing and only the
        // message comes back. The lambda keeps a pointer to the table's entry, which must
        // therefore outlive the option.
        c.check = [setting](const QString& value, const QString& key) {
            Options scratch;
            return setting->Apply(value, key, &scratch);
        };
        if (link.contains(name)) c.group = QStringLiteral("link");
        if (name == QStringLiteral("binary") || name == QStringLiteral("ascii"))
            c.group = QStringLiteral("framing");
        if (name == QStringLiteral("baud") || name == QStringLiteral("parity") ||
            name == QStringLiteral("data-bits") || name == QStringLiteral("stop-bits"))
            c.notWith = QStringList{QStringLiteral("sim")};
        if (name.startsWith(QStringLiteral("sim-")))
            c.notWith = QStringList{QStringLiteral("tcp"), QStringLiteral("serial")};
        c.commands = CommandsTaking(dashed);
        options.push_back(c);
    }
    return options;
}

bool ParseCommandLine(const QStringList& args, Options* o, QString* error) {
    // `given` keeps the spelling typed, while this takes the key of the table's entry.
    QStringList keys; // the table's keys given, for the checks of the link's settings
    for (int i = 0; i < int(args.size()); ++i) {
        QString arg = args.at(i);
        // Everything after a bare -- is an argument, even with a leading dash: in "write -- -5"
        // the argument is "-5", which would otherwise be an unknown option. Nothing after it can
        // become the command.
        if (arg == QStringLiteral("--")) {
            for (++i; i < int(args.size()); ++i) o->arguments << args.at(i);
            break;
        }
        if (!arg.startsWith(QStringLiteral("-")) || arg == QStringLiteral("-")) {
            if (o->command.isEmpty()) {
                if (arg == QStringLiteral("help")) {
                    o->help = true;
                    // The word after help is taken as it is, so "help --json" reports an unknown
                    // command. With no word after it the command stays empty.
                    o->command = i + 1 < int(args.size()) ? args.at(++i) : QString();
                    if (!o->command.isEmpty() && !FindCommandInfo(o->command)) {
                        *error = QStringLiteral("unknown command '%1'").arg(o->command);
                        return false;
                    }
                    continue;
                }
                if (!FindCommandInfo(arg)) {
                    *error = QStringLiteral("unknown command '%1'").arg(arg);
                    return false;
                }
                o->command = arg;
            } else {
                o->arguments << arg;
            }
            continue;
        }
        if (arg == QStringLiteral("-h")) arg = QStringLiteral("--help");
        QString value;
        bool inlineValue = false;
        const int eq = int(arg.indexOf(QLatin1Char('=')));
        // Splits at the first '=', so the value may hold more of them: "--tcp=a=b" gives "--tcp"
        // and "a=b". In "--=x" the sign is at index 2, so the text stays whole and fails as
        // unknown.
        if (arg.startsWith(QStringLiteral("--")) && eq > 2) {
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            inlineValue = true;
        }
        const Setting* s =
            arg.startsWith(QStringLiteral("--")) ? FindSetting(arg.mid(2), kCommandLine) : nullptr;
        // --config is refused even if the table knows it, so `args` must come without it. Other
        // than -h, an option with a single dash ends here too.
        if (!s || arg == QStringLiteral("--config")) {
            *error = QStringLiteral("unknown option '%1'").arg(arg);
            return false;
        }
        const bool flag = s->kind == Setting::Flag;
        if (flag && inlineValue) {
            *error = QStringLiteral("option %1 takes no value ('%1=%2')").arg(arg, value);
            return false;
        }
        o->given << arg;
        keys << QLatin1String(s->key);
        if (arg == QStringLiteral("--help")) {
            o->help = true;
            // Parsing goes on, so a mistake later on the line is still reported.
            continue;
        }
        if (arg == QStringLiteral("--version")) {
            o->version = true;
            continue;
        }
        if (flag) {
            value = QStringLiteral("yes");
        } else if (!inlineValue) {
            if (i + 1 >= int(args.size())) {
                *error = QStringLiteral("option %1 needs a value").arg(arg);
                return false;
            }
            // The next word is the value whatever it looks like, a leading dash included.
            value = args.at(++i);
        }
        const QString why = s->Apply(value, arg, o);
        if (!why.isEmpty()) {
            *error = why;
            return false;
        }
    }
    // With no link chosen the simulator is used.
    if (o->kind == Options::None) o->kind = Options::Sim;
    // Help and version need neither a command nor a consistent link, so they skip the checks
    // below.
    if (o->help || o->version) return true;
    // One link: the last of --tcp, --serial and --sim would win silently.
    QStringList links;
    for (const QString& g : std::as_const(o->given))
        if ((g == QStringLiteral("--tcp") || g == QStringLiteral("--serial") ||
             g == QStringLiteral("--sim")) &&
            !links.contains(g))
            links << g;
    if (links.size() > 1) {
        *error = QStringLiteral("%1 name different links: give one").arg(links.join(QStringLiteral(" and ")));
        return false;
    }
    QString key;
    const QString why = FinishLinkSettings(o, keys, QStringLiteral("--"), &key);
    if (!why.isEmpty()) {
        *error = why;
        return false;
    }
    if (o->logPath.isEmpty())
        for (const QString& g : std::as_const(o->given))
            if (g.startsWith(QStringLiteral("--log-"))) {
                *error = QStringLiteral("%1 goes with --log FILE").arg(g);
                return false;
            }
    // An empty command has no entry and skips this check, which lets --bench stand alone.
    if (const CommandInfo* cmd = FindCommandInfo(o->command)) {
        for (const QString& g : std::as_const(o->given)) {
            const QStringList takers = CommandsTaking(g);
            if (takers.isEmpty() || cmd->ownOptions.contains(g)) continue;
            *error = QStringLiteral("%1 does not go with %2 (only with %3)")
                         .arg(g, o->command, takers.join(QStringLiteral(", ")));
            return false;
        }
    }
    // --bench SECONDS turns a read or poll (or no command) into a benchmark of the same plan.
    if (o->benchSeconds > 0) o->command = QStringLiteral("bench");
    // The bench command without seconds of its own takes the duration given, or 5 seconds.
    if (o->command == QStringLiteral("bench") && o->benchSeconds <= 0)
        o->benchSeconds = o->durationSeconds > 0 ? o->durationSeconds : 5;
    if (o->command.isEmpty()) {
        *error = QStringLiteral("no command given (read, poll, write, once or bench)");
        return false;
    }
    return true;
}

} // namespace talvek::host

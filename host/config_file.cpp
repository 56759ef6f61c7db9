#include "config_file.h"

#include "settings.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QSettings>
#include <QtCore/QVariant>

namespace talvek::host {

namespace {

// A settings file is a few dozen lines; anything near this is not one.
constexpr qint64 kMaxFileBytes = 1 << 20;

const ConfigOption* Find(const std::vector<ConfigOption>& options, const QString& name) {
    for (const ConfigOption& o : options)
        if (o.name == name) return &o;
    return nullptr;
}

// A key of the file: an option's name, or its alias.
const ConfigOption* FindKey(const std::vector<ConfigOption>& options, const QString& key) {
    for (const ConfigOption& o : options)
        if (o.name == key || (!o.alias.isEmpty() && o.alias == key)) return &o;
    return nullptr;
}

// The long options the command line gives, skipping the values of those that take one, and
// its command: the first word that is no option (after "help", the command it asks about).
QSet<QString> GivenOptions(const QStringList& args, const std::vector<ConfigOption>& options,
                           QString* command) {
    QSet<QString> given;
    command->clear();
    for (int i = 0; i < int(args.size()); ++i) {
        const QString& a = args.at(i);
        if (a == QStringLiteral("--")) break;
        if (!a.startsWith(QStringLiteral("--"))) {
            if (command->isEmpty() || *command == QStringLiteral("help")) *command = a;
            continue;
        }
        const int eq = int(a.indexOf(QLatin1Char('=')));
        const QString name = a.mid(2, eq < 0 ? -1 : eq - 2);
        given.insert(name);
        const ConfigOption* o = Find(options, name);
        if (o && o->takesValue && eq < 0) ++i;
    }
    return given;
}

// Whether the command line replaces, or rules out, the file's option.
bool Overridden(const ConfigOption& o, const QSet<QString>& given, const QString& command,
                const std::vector<ConfigOption>& options) {
    if (given.contains(o.name)) return true;
    if (!o.commands.isEmpty() && !command.isEmpty() && !o.commands.contains(command)) return true;
    for (const QString& g : given) {
        if (o.notWith.contains(g)) return true;
        const ConfigOption* other = Find(options, g);
        if (other && !o.group.isEmpty() && other->group == o.group) return true;
    }
    return false;
}

} // namespace

ConfigResult MergeConfig(const QString& path, const QStringList& args,
                         const std::vector<ConfigOption>& options) {
    ConfigResult r;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        r.error = QStringLiteral("%1: cannot open: %2").arg(path, file.errorString());
        return r;
    }
    if (file.size() > kMaxFileBytes) {
        r.error = QStringLiteral("%1: %2 bytes is too large for a settings file").arg(path).arg(file.size());
        return r;
    }
    // QSettings gives the values but no line numbers and passes over lines it cannot use:
    // the lines are checked here first, so that every mistake names its line.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QStringList order;
    QHash<QString, int> lineOf;
    QHash<QString, QString> keyOf; // the name as the file gives it
    for (int i = 0; i < int(lines.size()); ++i) {
        const QString t = lines.at(i).trimmed();
        const QString at = QStringLiteral("%1:%2: ").arg(path).arg(i + 1);
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')))
            continue;
        if (t.startsWith(QLatin1Char('['))) {
            if (!t.endsWith(QLatin1Char(']')) || t.size() < 3) {
                r.error = at + QStringLiteral("a section is [NAME]");
                return r;
            }
            continue;
        }
        const int eq = int(t.indexOf(QLatin1Char('=')));
        if (eq <= 0) {
            r.error = at + QStringLiteral("expected OPTION = VALUE or [section], not '%1'").arg(t);
            return r;
        }
        const QString key = t.left(eq).trimmed();
        if (key == QStringLiteral("config")) {
            r.error = at + QStringLiteral("a settings file cannot name another");
            return r;
        }
        const ConfigOption* option = FindKey(options, key);
        if (!option) {
            r.error = at + QStringLiteral("unknown option '%1'").arg(key);
            return r;
        }
        if (lineOf.contains(option->name)) {
            r.error = at + QStringLiteral("'%1' is given twice (first on line %2)")
                               .arg(key)
                               .arg(lineOf.value(option->name));
            return r;
        }
        lineOf.insert(option->name, i + 1);
        keyOf.insert(option->name, key);
        order << option->name;
    }

    QSettings settings(path, QSettings::IniFormat);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    settings.setIniCodec("UTF-8"); // Qt 6 reads UTF-8 by default
#endif
    if (settings.status() != QSettings::NoError) {
        r.error = QStringLiteral("%1: not an INI file that Qt reads").arg(path);
        return r;
    }
    QHash<QString, QVariant> values;
    for (const QString& k : settings.allKeys()) values.insert(k.section(QLatin1Char('/'), -1), settings.value(k));

    QString command;
    const QSet<QString> given = GivenOptions(args, options, &command);
    QStringList out;
    for (const QString& name : order) {
        const ConfigOption* o = Find(options, name);
        const QString key = keyOf.value(name);
        const QString at = QStringLiteral("%1:%2: ").arg(path).arg(lineOf.value(name));
        const QVariant v = values.value(key);
        if (!v.isValid()) {
            r.error = at + QStringLiteral("cannot read the value of '%1'").arg(key);
            return r;
        }
        const QStringList items =
            v.userType() == QMetaType::QStringList ? v.toStringList() : QStringList{v.toString()};
        const QString dashed = QStringLiteral("--") + name;
        // Every value is checked, also one the command line replaces: a mistake in the file
        // is one whatever the command line says.
        if (!o->takesValue) {
            bool on = false;
            const QString text = items.join(QLatin1Char(','));
            if (items.size() != 1 || !runtime::ReadFlag(text, &on)) {
                r.error = at + runtime::InvalidValue(text, key, QLatin1String(runtime::kFlagWant));
                return r;
            }
            if (on && !Overridden(*o, given, command, options)) out << dashed;
            continue;
        }
        const QStringList each = o->repeatable ? items : QStringList{items.join(QLatin1Char(','))};
        for (const QString& value : each) {
            const QString why = o->check ? o->check(value, key)
                                : value.isEmpty() ? runtime::InvalidValue(value, key, QStringLiteral("a value"))
                                                  : QString();
            if (!why.isEmpty()) {
                r.error = at + why;
                return r;
            }
            if (!Overridden(*o, given, command, options)) out << dashed << value;
        }
    }
    r.args = out + args;
    return r;
}

ConfigResult ApplyConfigFile(const QStringList& args, const std::vector<ConfigOption>& options) {
    ConfigResult r;
    QString path;
    QStringList rest;
    bool found = false;
    for (int i = 0; i < int(args.size()); ++i) {
        const QString& a = args.at(i);
        if (a == QStringLiteral("--")) {
            rest << args.mid(i);
            break;
        }
        const bool split = a == QStringLiteral("--config");
        if (split || a.startsWith(QStringLiteral("--config="))) {
            if (found) {
                r.error = QStringLiteral("--config is given twice");
                return r;
            }
            found = true;
            if (split && i + 1 >= int(args.size())) {
                r.error = QStringLiteral("option --config needs a value");
                return r;
            }
            path = split ? args.at(++i) : a.mid(9);
            continue;
        }
        rest << a;
        // The value of another option is no option, even when it reads "--config".
        if (a.startsWith(QStringLiteral("--")) && !a.contains(QLatin1Char('='))) {
            const ConfigOption* o = Find(options, a.mid(2));
            if (o && o->takesValue && i + 1 < int(args.size())) rest << args.at(++i);
        }
    }
    if (!found) {
        r.args = args;
        return r;
    }
    if (path.isEmpty()) {
        r.error = QStringLiteral("option --config needs a value");
        return r;
    }
    return MergeConfig(path, rest, options);
}

} // namespace talvek::host

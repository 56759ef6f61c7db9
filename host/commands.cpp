#include "commands.h"

namespace talvek::host {

namespace {
const Command kCommands[] = {
    {"read", &PrepareNothing, &RunRead, false},  {"poll", &PrepareNothing, &RunPoll, true},
    {"write", &PrepareWrite, &RunWrite, false},  {"once", &PrepareOnce, &RunOnce, false},
    {"bench", &PrepareBench, &RunBench, false},
};
} // namespace

const Command* FindCommand(const QString& name) {
    for (const Command& c : kCommands)
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

bool ResolveName(std::vector<Tag>* tags, const QString& name, int defaultCount, int* index,
                 QString* error) {
    for (int i = 0; i < int(tags->size()); ++i)
        if ((*tags)[size_t(i)].name == name) {
            *index = i;
            return true;
        }
    Tag t;
    if (!ParseReference(name, false, &t, error, defaultCount)) {
        if (!name.contains(QLatin1Char('@')))
            *error = QStringLiteral("unknown variable '%1' (not in the tag file, and not "
                                    "TYPE@ADDRESS[:COUNT])")
                         .arg(name);
        else
            *error = QStringLiteral("'%1': %2").arg(name, *error);
        return false;
    }
    t.source = QStringLiteral("the command line");
    tags->push_back(t);
    *index = int(tags->size()) - 1;
    return true;
}

bool PrepareNothing(const Options& o, std::vector<Tag>* tags, Job*, QString* error) {
    if (!o.arguments.isEmpty()) {
        *error = QStringLiteral("%1 takes no arguments ('%2')").arg(o.command, o.arguments.first());
        return false;
    }
    if (tags->empty()) {
        *error = QStringLiteral("no variables: give --tags FILE or --var VARIABLE");
        return false;
    }
    return true;
}

bool PrepareBench(const Options& o, std::vector<Tag>* tags, Job*, QString* error) {
    if (!o.arguments.isEmpty()) {
        *error = QStringLiteral("bench takes no arguments ('%1')").arg(o.arguments.first());
        return false;
    }
    if (tags->empty()) {
        Tag t;
        t.name = QStringLiteral("bench");
        t.regType = 8;
        t.addressText = QStringLiteral("0");
        t.count = 64;
        tags->push_back(t);
    }
    return true;
}

} // namespace talvek::host

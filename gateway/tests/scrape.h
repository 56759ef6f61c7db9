// For the tests of /metrics: promtool's verdict on a scrape (Debian's prometheus package), and
// the samples of a scrape by their name and labels as written ("x_total{link=\"a\"}").
#ifndef TALVEK_GATEWAY_TESTS_SCRAPE_H
#define TALVEK_GATEWAY_TESTS_SCRAPE_H

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>

#include <map>
#include <sstream>
#include <string>

struct PromtoolVerdict {
    bool available = false;
    bool passed = false;
    std::string output;
};

// `promtool check metrics` on the text: it exits 0 when the text is well formed and follows
// the naming rules (its lint), else it says why.
inline PromtoolVerdict Promtool(const std::string& text) {
    PromtoolVerdict v;
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (exe.isEmpty()) return v;
    v.available = true;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(exe, {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!p.waitForStarted(10000)) return v;
    p.write(text.data(), qint64(text.size()));
    p.closeWriteChannel();
    p.waitForFinished(30000);
    v.output = p.readAll().toStdString();
    v.passed = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return v;
}

// Every sample line of a scrape: its name with its labels, and its value.
inline std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

#endif

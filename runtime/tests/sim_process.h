// talvek-sim as a child process for the tool's tests: started with the given arguments, it
// says where it listens ("HOST:PORT" on TCP, the device path with --pty).
#ifndef TALVEK_RUNTIME_TESTS_SIM_PROCESS_H
#define TALVEK_RUNTIME_TESTS_SIM_PROCESS_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

class SimProcess {
public:
    explicit SimProcess(const QStringList& args) {
        p_.setProcessChannelMode(QProcess::SeparateChannels);
        p_.start(QString::fromUtf8(TALVEK_SIM_EXE), args);
        // Bounds for a loaded machine; it usually says where it listens within milliseconds.
        if (!p_.waitForStarted(20000)) return;
        // With --web it also says where its console is, after the links' lines.
        const bool web = args.contains(QStringLiteral("--web"));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000 && (where_.isEmpty() || (web && webPort_ == 0))) {
            if (!p_.canReadLine()) {
                if (p_.state() == QProcess::NotRunning) return; // it failed to start
                p_.waitForReadyRead(100);
            }
            if (!p_.canReadLine()) continue;
            const QString line = QString::fromUtf8(p_.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("listening on "))) {
                where_ = line.mid(13);
                port_ = line.section(QLatin1Char(':'), -1).toInt();
            }
            if (line.startsWith(QStringLiteral("pty "))) where_ = pty_ = line.mid(4);
            if (line.startsWith(QStringLiteral("web http://")))
                webPort_ = line.section(QLatin1Char(':'), -1).section(QLatin1Char('/'), 0, 0).toInt();
        }
    }
    ~SimProcess() { Stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // "HOST:PORT" or the pseudo-terminal's path; empty when the program did not come up.
    const QString& where() const { return where_; }
    int port() const { return port_; }
    // The web console's port (--web); 0 without one.
    int webPort() const { return webPort_; }
    const QString& pty() const { return pty_; }

    // Ends the program; returns its summary of counters.
    QString Stop() {
        if (p_.state() != QProcess::NotRunning) {
            p_.terminate();
            if (!p_.waitForFinished(5000)) {
                p_.kill();
                p_.waitForFinished(2000);
            }
            summary_ += QString::fromUtf8(p_.readAllStandardOutput());
        }
        return summary_;
    }

private:
    QProcess p_;
    QString where_;
    int port_ = 0;
    int webPort_ = 0;
    QString pty_;
    QString summary_;
};

#endif

// talvek-gateway as a child process for the tests: a configuration written into a directory
// of the test's, the program started on it, its log kept.
#ifndef TALVEK_GATEWAY_TESTS_GATEWAY_PROCESS_H
#define TALVEK_GATEWAY_TESTS_GATEWAY_PROCESS_H

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include <mutex>

inline void WriteText(const QString& path, const QString& text) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text.toUtf8());
}

class GatewayProcess {
public:
    explicit GatewayProcess(const QString& configPath) {
        p_.setProcessChannelMode(QProcess::SeparateChannels);
        p_.start(QString::fromUtf8(TALVEK_GATEWAY_EXE), {QStringLiteral("--config"), configPath});
        p_.waitForStarted(5000);
    }
    ~GatewayProcess() { Stop(); }

    // Ends it with SIGTERM; the exit code (-1 when it had to be killed).
    int Stop() {
        if (p_.state() != QProcess::NotRunning) {
            p_.terminate();
            if (!p_.waitForFinished(15000)) {
                p_.kill();
                p_.waitForFinished(3000);
                return -1;
            }
        }
        Log();
        return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
    }
    // Ends it with SIGKILL, as a crash would: no goodbye to anyone.
    void Kill() {
        p_.kill();
        p_.waitForFinished(5000);
        Log();
    }
    // Waits for the program to end by itself; its exit code, or -1.
    int Wait(int timeoutMs) {
        if (!p_.waitForFinished(timeoutMs)) return -1;
        Log();
        return p_.exitCode();
    }
    // What it logged so far.
    QString Log() {
        log_ += QString::fromUtf8(p_.readAllStandardError());
        return log_;
    }
    // The Modbus port it listens on, from its log; 0 when it did not say in time.
    int ModbusPort(int timeoutMs = 15000) {
        static const QRegularExpression re(QStringLiteral("modbus: listening on [^ ]*:(\\d+)"));
        return PortFromLog(re, timeoutMs);
    }
    // Waits until its log so far satisfies `done`; false when it did not in time, or the
    // program ended first.
    template <typename Done>
    bool WaitForLog(const Done& done, int timeoutMs = 20000) {
        QElapsedTimer t;
        t.start();
        while (!done(Log())) {
            if (t.elapsed() >= timeoutMs || p_.state() == QProcess::NotRunning) return false;
            p_.waitForReadyRead(100);
        }
        return true;
    }
    // The number the first group of `re` catches in its log; 0 when it did not say in time.
    int PortFromLog(const QRegularExpression& re, int timeoutMs = 15000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            const QRegularExpressionMatch m = re.match(Log());
            if (m.hasMatch()) return m.captured(1).toInt();
            if (p_.state() == QProcess::NotRunning) return 0;
            p_.waitForReadyRead(100);
        }
        return 0;
    }

private:
    QProcess p_;
    QString log_;
};

#endif

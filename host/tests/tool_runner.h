// Runs talvek-host as a program and collects what it prints and its exit code.
#ifndef TALVEK_HOST_TOOL_RUNNER_H
#define TALVEK_HOST_TOOL_RUNNER_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <dlfcn.h>
#include <signal.h>

namespace talvek::host::test {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

inline ToolRun RunTool(const QStringList& args, int timeoutMs = 15000) {
    QProcess p;
    p.start(QString::fromUtf8(TALVEK_HOST_EXE), args);
    ToolRun r;
    if (!p.waitForStarted(5000)) return r;
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = QStringLiteral("(killed after timeout)");
        return r;
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    return r;
}

// The tool running in the background, for commands that poll until they are stopped: wait
// for what it prints, then end it with a signal as a user would.
class LiveTool {
public:
    explicit LiveTool(const QStringList& args) {
        p_.start(QString::fromUtf8(TALVEK_HOST_EXE), args);
        p_.waitForStarted(5000);
        p_.closeWriteChannel();
    }
    ~LiveTool() {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished(2000);
        }
    }
    // Waits until a line of standard output satisfies `match`; false after `timeoutMs`.
    template <typename Match> bool WaitForLine(Match match, int timeoutMs = 10000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            while (p_.canReadLine()) {
                const QString line = QString::fromUtf8(p_.readLine()).trimmed();
                out_ += line + QLatin1Char('\n');
                if (match(line)) return true;
            }
            if (p_.state() == QProcess::NotRunning) return false;
            p_.waitForReadyRead(50);
        }
        return false;
    }
    // Sends it a signal and lets it run on (SIGHUP: reopen the log).
    void Signal(int signal) { ::kill(pid_t(p_.processId()), signal); }
    // Ends it with a signal (SIGINT: Ctrl-C) and collects the rest of its output.
    ToolRun Interrupt(int signal = SIGINT) {
        ::kill(pid_t(p_.processId()), signal);
        ToolRun r;
        if (!p_.waitForFinished(10000)) return r;
        out_ += QString::fromUtf8(p_.readAllStandardOutput());
        r.out = out_;
        r.err = QString::fromUtf8(p_.readAllStandardError());
        r.exitCode = p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -2;
        return r;
    }

private:
    QProcess p_;
    QString out_;
};

// True when the library at `path` loads and has every export the tool resolves.
inline bool DriverComplete(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    static const char* const names[] = {"SetComInfo",
                                        "RegistCallBackFuncIntf",
                                        "FlashLocalRegister",
                                        "QueryFinishFlag",
                                        "PLCAddressChangeIntef",
                                        "AddListReadVar",
                                        "AddListWriteVar",
                                        "AddListOnceReadVar",
                                        "ReCreatReadVarList",
                                        "ComCommunication",
                                        "DataCom",
                                        "GetRegisterData",
                                        "SetRegisterData"};
    bool all = true;
    for (const char* n : names) all &= dlsym(h, n) != nullptr;
    dlclose(h);
    return all;
}

inline QString WriteFile(const QTemporaryDir& dir, const QString& name, const QString& text) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toUtf8());
    return path;
}

} // namespace talvek::host::test

#endif

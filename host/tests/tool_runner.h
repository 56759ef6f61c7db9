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
    if (!p.waitForStarted(20000)) return r;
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
        p_.waitForStarted(20000);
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
    // Waits until its standard error holds `text` at least `times` times; false after
    // `timeoutMs` or when it ended.
    bool WaitForError(const QString& text, int times = 1, int timeoutMs = 10000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            err_ += QString::fromUtf8(p_.readAllStandardError());
            if (err_.count(text) >= times) return true;
            if (p_.state() == QProcess::NotRunning) return false;
            p_.waitForReadyRead(50);
        }
        return false;
    }
    // Sends it a signal and lets it run on (SIGHUP: reopen the log).
    void Signal(int signal) { Send(signal); }
    // Waits until the tool has its own handler for `signal` in place: before that, the
    // signal's default action would end it like a crash. False if it ended or the time ran out.
    bool WaitUntilCatching(int signal, int timeoutMs = 20000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs && p_.state() != QProcess::NotRunning) {
            if (p_.state() == QProcess::Running && Catches(signal)) return true;
            p_.waitForReadyRead(20);
        }
        return false;
    }
    // For a failure message: whether it still runs, and the end of what it wrote to standard
    // error so far.
    QString Diagnostics() {
        p_.waitForReadyRead(0);
        err_ += QString::fromUtf8(p_.readAllStandardError());
        const QString state =
            p_.state() != QProcess::NotRunning
                ? QStringLiteral("still running")
                : QStringLiteral("ended, exit status %1%2")
                      .arg(p_.exitCode())
                      .arg(p_.exitStatus() == QProcess::CrashExit ? QStringLiteral(" (crashed)")
                                                                  : QString());
        const QString tail = err_.size() > 8000 ? QStringLiteral("...") + err_.right(8000) : err_;
        return QStringLiteral("talvek-host %1; its standard error:\n%2").arg(state, tail);
    }
    // Ends it with a signal (SIGINT: Ctrl-C) and collects the rest of its output.
    ToolRun Interrupt(int signal = SIGINT) {
        Send(signal);
        ToolRun r;
        if (!p_.waitForFinished(10000)) return r;
        out_ += QString::fromUtf8(p_.readAllStandardOutput());
        r.out = out_;
        r.err = err_ + QString::fromUtf8(p_.readAllStandardError());
        r.exitCode = p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -2;
        return r;
    }

private:
    // Once the tool has ended its id is 0, and a signal to 0 would go to the whole process
    // group: the test runner and every test beside this one.
    void Send(int signal) {
        const pid_t pid = pid_t(p_.processId());
        if (pid > 0) ::kill(pid, signal);
    }
    // Whether `signal` is in the mask of caught signals of the process's status in /proc.
    bool Catches(int signal) const {
        QFile status(QStringLiteral("/proc/%1/status").arg(p_.processId()));
        if (!status.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("SigCgt:"))
                return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
        return false;
    }

    QProcess p_;
    QString out_;
    QString err_;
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

// The driver as the host tool sees it: a library loaded at run time, every export resolved
// by its plain name.
#ifndef TALVEK_RUNTIME_DRIVER_API_H
#define TALVEK_RUNTIME_DRIVER_API_H

#include "talvek_cpu.h"

#include <QtCore/QLibrary>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace talvek::runtime {

struct DriverApi {
    void (*SetComInfo)(ComInfo*) = nullptr;
    void (*RegistCallBackFuncIntf)(TalvekNotifyCallback, TalvekListCallback) = nullptr;
    void (*FlashLocalRegister)(int, int, int) = nullptr;
    int (*QueryFinishFlag)() = nullptr;
    int (*PLCAddressChangeIntef)(int, const QString*) = nullptr;
    int (*AddListReadVar)(const VarInfo*) = nullptr;
    int (*AddListWriteVar)(const VarInfo*, int) = nullptr;
    int (*AddListOnceReadVar)(VarInfo*, int) = nullptr;
    int (*ReCreatReadVarList)(const QList<ReadVarItem*>*) = nullptr;
    RequestEntry* (*ComCommunication)() = nullptr;
    VarInfo* (*DataCom)(const QByteArray*, int) = nullptr;
    int (*GetRegisterData)(const QString*, int, const QString*, int, QByteArray*, int) = nullptr;
    int (*SetRegisterData)(const QString*, int, const QString*, int, const QByteArray*, int, int,
                           int) = nullptr;
};

// Where the library is looked for when no path is given, in this order: next to the
// executable, in ../lib and in the install prefix's library directory beside it, by its name
// through the system's search, and at the place where this build put it.
QStringList DriverCandidates(const QString& applicationDir);

class DriverLibrary {
public:
    // Loads the library (`path` empty: the candidates in turn) and resolves every export.
    // On failure returns false and a message naming the library or the missing export.
    bool Load(const QString& path, const QString& applicationDir, QString* error);
    const DriverApi& api() const { return api_; }
    QString fileName() const { return lib_ ? lib_->fileName() : QString(); }

private:
    bool Resolve(QString* error);
    std::unique_ptr<QLibrary> lib_;
    DriverApi api_;
};

} // namespace talvek::runtime

#endif

// Talvek CPU communication driver: the interface for host runtimes.
//
// The host loads the library, registers its settings record and callbacks, hands over its
// variable set, and then drives the polling cycle on its link thread:
//
//     SetComInfo(&info);
//     RegistCallBackFuncIntf(onNotify, onList);
//     ReCreatReadVarList(&items);
//     for (;;) {
//         RequestEntry* req = ComCommunication();
//         if (!req) { /* pass complete, nothing to send */ continue; }
//         QByteArray answer = link.transact(req->frame, req->expectedLength);
//         VarInfo* cur = DataCom(&answer, answer.size());   // cur->status: the outcome
//     }
//
// Screens read and write values from any thread with GetRegisterData / SetRegisterData.
// Every record below is a fixed-layout contract: members, order and widths must not change.
#ifndef TALVEK_CPU_H
#define TALVEK_CPU_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(TALVEK_CPU_BUILD)
#define TALVEK_CPU_API __declspec(dllexport)
#else
#define TALVEK_CPU_API __declspec(dllimport)
#endif
#else
#define TALVEK_CPU_API __attribute__((visibility("default")))
#endif

// Communication settings and status, owned by the host and kept by pointer for the whole run.
// The host's record may continue after hostHandle; the driver touches nothing beyond it.
struct ComInfo {
    int32_t reserved1;
    int32_t reserved2;
    int32_t reserved3;
    int32_t reserved4;
    int32_t maxBlockWords;    // largest count one request may carry (values below 1 act as 1)
    int32_t reserved5;
    int32_t defaultStation;   // station of every record while perVarStation is 0
    int32_t retryLimit;       // failed answers tolerated before a request is abandoned
    int32_t retryCount;       // driver: failures counted, reset only on abandonment
    int32_t perVarStation;    // nonzero: variables carry their own station (station blocks)
    int32_t setupCount;       // driver: zeroed by SetComInfo
    int32_t framesPerRequest; // driver: good answers that complete one request (1)
    int32_t framesDone;       // driver: good answers received for the request in flight
    int32_t setupFlag;        // driver: zeroed by SetComInfo
    int32_t binaryMode;       // nonzero: binary framing, zero: ASCII framing
    int32_t defaultReqKind;   // request kind of every record the driver creates
    int32_t writeMode;        // 2: SetRegisterData queues device writes; else image only
    int32_t cycleDone;        // driver: 1 when a polling pass is complete
    int32_t hostHandle;       // opaque, first argument of the notify callback
};

// One variable: what to read or write, where, how much and for whom.
struct VarInfo {
    int32_t ownerId;
    int32_t itemId;
    int32_t writeFlag; // 0 read, 1 write
    int32_t framing;   // copy of ComInfo::binaryMode when the driver made the record
    int32_t reqKind;
    int32_t status;    // result code, meaningful in the record DataCom returns
    QString name;
    QString addressText;
    int32_t regType;   // 0..7 bit types, 8..16 word types
    int32_t address;   // word address, or bit address for bit-type writes
    int32_t station;
    int32_t count;     // words for reads, bits or words for writes
    int32_t auxA;
    int32_t auxB;
    QByteArray data;   // write values: one byte per bit, or two bytes per word low byte first
};

// One element of the host's variable list handed to ReCreatReadVarList.
struct ReadVarItem {
    uint8_t reserved0;
    uint8_t regType;
    uint8_t station;      // read only when ComInfo::perVarStation is nonzero
    uint8_t reserved1[5];
    QString addressText;
    QString name;
    int32_t count;        // bits for types 0..7, words for types 8..16
};

// A request to send. The address returned by ComCommunication stays valid until the DataCom
// call that finishes the request.
struct RequestEntry {
    QByteArray frame;       // the bytes to send
    int32_t frameLength;    // frame.size()
    int32_t expectedLength; // length of the expected answer
    int32_t dataOffset;     // index of the first data character in the answer
    int32_t dataLength;     // number of data characters (4 per word)
    VarInfo var;            // copy of the variable the request serves
    int32_t reserved1;
    int32_t reserved2;
    int32_t reserved3;
};

// notify(hostHandle, ownerId, itemId, outcome): a one-shot read completed; outcome 1 good, 2 failed.
typedef void (*TalvekNotifyCallback)(int32_t hostHandle, int32_t ownerId, int32_t itemId,
                                     int32_t outcome);
// list(list, ownerId, 1): a write request was built (ASCII framing) or a request was abandoned.
// The list is always empty. Called with the driver's list lock held: do not call back into the
// driver from it.
typedef void (*TalvekListCallback)(QList<VarInfo>* list, int32_t ownerId, int32_t one);

extern "C" {
TALVEK_CPU_API void SetComInfo(ComInfo* info);
TALVEK_CPU_API void RegistCallBackFuncIntf(TalvekNotifyCallback notify, TalvekListCallback list);
TALVEK_CPU_API void FlashLocalRegister(int first, int second, int third);
TALVEK_CPU_API int QueryFinishFlag();
TALVEK_CPU_API int PLCAddressChangeIntef(int regType, const QString* text);
TALVEK_CPU_API int AddListReadVar(const VarInfo* var);
TALVEK_CPU_API int AddListWriteVar(const VarInfo* var, int mode);
TALVEK_CPU_API int AddListOnceReadVar(VarInfo* var, int mode);
TALVEK_CPU_API int ReCreatReadVarList(const QList<ReadVarItem*>* items);
TALVEK_CPU_API RequestEntry* ComCommunication();
TALVEK_CPU_API VarInfo* DataCom(const QByteArray* response, int length);
// The first argument is not read; hosts usually pass the variable's name, as to SetRegisterData.
TALVEK_CPU_API int GetRegisterData(const QString* name, int regType, const QString* addressText,
                                   int station, QByteArray* out, int count);
TALVEK_CPU_API int SetRegisterData(const QString* name, int regType, const QString* addressText,
                                   int station, const QByteArray* values, int count, int ownerId,
                                   int itemId);
}

#endif

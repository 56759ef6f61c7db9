// The driver object. All state lives here; the exported functions forward to one static
// instance (TheDriver()), and tests construct their own instances.
#ifndef TALVEK_DRIVER_H
#define TALVEK_DRIVER_H

#include "image/register_image.h"
#include "lists/read_plan_list.h"
#include "talvek_cpu.h"

#include <QtCore/QMutex>
#include <QtCore/QThread>

#include <atomic>
#include <cstdint>
#include <list>

class WriteListAdder;

class Talvek_CPU {
public:
    TALVEK_CPU_API Talvek_CPU();
    ~Talvek_CPU();
    Talvek_CPU(const Talvek_CPU&) = delete;
    Talvek_CPU& operator=(const Talvek_CPU&) = delete;

    // Setup (driver/driver.cpp).
    void SetComInfo(ComInfo* info);
    void RegistCallBackFuncIntf(TalvekNotifyCallback notify, TalvekListCallback list);
    void FlashLocalRegister(int first, int second, int third);
    int QueryFinishFlag() const { return 1; }

    // Variable lists (lists/variable_lists.cpp).
    int AddListReadVar(const VarInfo& var);
    int AddListWriteVar(const VarInfo& var, int mode);
    int AddListOnceReadVar(VarInfo& var, int mode);
    void AppendReadVarUnlocked(const VarInfo& var); // caller holds listMutex

    // Read plan (lists/read_plan.cpp).
    int ReCreatReadVarList(const QList<ReadVarItem*>* items);

    // Polling cycle (protocol/scheduler.cpp, protocol/dispatch.cpp).
    RequestEntry* ComCommunication();
    VarInfo* DataCom(const QByteArray* response, int length);
    // Request queue nodes (protocol/scheduler.cpp). A finished request's node goes back to
    // spareEntries instead of being freed: RecycleHeadEntry takes the head off the queue,
    // RecycleAllEntries empties the queue. Link thread only.
    void RecycleHeadEntry();
    void RecycleAllEntries();
    // Builds one request from `var` into a queue node and queues it (framesPerRequest 1,
    // framesDone 0); false, with nothing queued, when no frame exists. Caller holds listMutex.
    bool QueueRequest(bool (*build)(const VarInfo&, RequestEntry&), const VarInfo& var);
    // The two write paths for the head of the write list; false when no frame was built.
    // Caller holds listMutex.
    bool AsciiWriteDispatch(const VarInfo& var);
    bool BinaryWritePath(const VarInfo& var);
    // Tells the host through the list callback that a list head of this owner was dropped.
    void ReportDropped(int32_t ownerId);

    // Host data access (image/register_access.cpp).
    int GetRegisterData(int regType, const QString* addressText, int station, QByteArray* out,
                        int count);
    int SetRegisterData(const QString* name, int regType, const QString* addressText,
                        int station, const QByteArray* values, int count, int ownerId,
                        int itemId);
    // The pieces of one host write in writeMode 2, offered to the write list in order through
    // `adder` (the caller holds listMutex); returns the write list's length.
    int QueueHostWrite(WriteListAdder& adder, VarInfo& record, int p, const QByteArray& values,
                       int count);
    // Mirror a write into the image; takes imageMutex. `mirror`: the write is on its way to the
    // device and not confirmed yet, so what it changes is journaled (image/mirror_journal.h);
    // false for a local write, which is final.
    void WriteThrough(const VarInfo& var, bool mirror = false);
    // A mirrored write (named by its data, shared by its list entry and its request) is done:
    // confirmed by the device, or abandoned and taken back out of the image. Takes imageMutex.
    void SettleMirrors(const QByteArray& writeData, bool confirmed);
    // A waiting write replaced in place: its mirrors belong to the newer write. Takes imageMutex.
    void TransferMirrors(const QByteArray& from, const QByteArray& to);

    // Settings as the driver uses them. maxBlockWords below 1 would be a division by zero
    // wherever requests are cut into blocks: it counts as 1.
    int BlockWords() const { return comInfo->maxBlockWords < 1 ? 1 : comInfo->maxBlockWords; }
    bool PerVarStation() const { return comInfo->perVarStation != 0; }

    // Lists a callback may be handed: always empty.
    QList<VarInfo> emptyList;

    // ---- State ----
    // Locking: listMutex guards readList, writeList, onceReadList, current and the plan
    // generations; imageMutex guards image. Where both are held, listMutex is taken first. The
    // host's callbacks run under listMutex. requestQueue, the burst counters, readCursor and
    // ComInfo's cycle members are touched only on the link thread (ComCommunication / DataCom)
    // and need no lock: a plan rebuilt on another thread does not reset readCursor and
    // cycleDone itself but leaves passRestartPending for the link thread, which applies it at
    // the start of its next call (see ReCreatReadVarList). errorFlag is written on the link
    // thread but read by SetRegisterData on any host thread, so it is atomic.
    ComInfo* comInfo = nullptr;
    ReadPlanList readList;       // the read plan, cycled endlessly
    QList<VarInfo> writeList;    // pending writes, oldest first
    QList<VarInfo> onceReadList; // pending one-shot reads, oldest first
    // Requests built and not yet answered (at most one). A node list: the host holds the head's
    // address until DataCom removes it, and nodes never move. spareEntries keeps finished nodes
    // for reuse, so a cycle allocates no node.
    std::list<RequestEntry> requestQueue;
    std::list<RequestEntry> spareEntries;
    TalvekNotifyCallback notifyCallback = nullptr;
    TalvekListCallback listCallback = nullptr;
    QMutex listMutex;
    QMutex imageMutex;
    VarInfo current{};           // the record DataCom returns
    int32_t currentSource = 100; // hosts read this directly after `current`: 0 read, 1 write,
                                 // 2 once-read list, 100 none yet
    int32_t writeBurst = 0;
    int32_t onceBurst = 0;
    int32_t readCursor = 0;
    // Every rebuild of the plan starts a new generation. A read-list request remembers the
    // generation it was built from: its answer rotates the plan only while that plan stands.
    uint64_t planGeneration = 0;
    uint64_t requestPlanGeneration = 0;
    // The thread of the polling cycle (the last to call ComCommunication or DataCom), and a
    // pass restart left by a rebuild on another thread.
    std::atomic<Qt::HANDLE> linkThread{nullptr};
    std::atomic<bool> passRestartPending{false};
    // Called first by ComCommunication and DataCom, on the link thread.
    void EnterLinkThread();
    std::atomic<uint8_t> errorFlag{0};
    RegisterImage image;         // areas and station blocks
    int32_t flashValues[3] = {0, 0, 0};
};

// The library's one instance, constructed when the library is loaded.
Talvek_CPU& TheDriver();

// Runs the body of an export: nothing it throws (memory running out inside Qt or the standard
// library, above all) unwinds into the host, which gets `failed` instead. The driver's own
// paths keep their lists consistent when an allocation fails part way.
template <typename Result, typename Body>
Result NoThrow(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}
template <typename Body>
void NoThrow(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// Address conversion shared by the export and the driver's own paths: the numeric address of an
// address text for a register type, or a negative value for a text that is not a valid address.
int ConvertAddress(int regType, const QString& text);

#endif

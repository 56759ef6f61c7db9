// The driver object. All state lives here; the exported functions forward to one static
// instance (TheDriver()), and tests construct their own instances.
//
// Where things are: the driver's members are defined in driver/, one file per group of exports
// (setup.cpp, variable_lists.cpp, read_plan.cpp, scheduler.cpp, dispatch.cpp,
// register_access.cpp, write_through.cpp). What they use is pure and knows nothing of the driver:
// lists/ (the plan builder and the list containers), protocol/ (addresses, frames, validation,
// decoding), image/ (the register image, its journal, reads and writes of it).
#ifndef TALVEK_DRIVER_H
#define TALVEK_DRIVER_H

#include "image/register_image.h"
#include "lists/pending_lists.h"
#include "lists/read_plan_list.h"
#include "protocol/address.h"
#include "protocol/codes.h"
#include "talvek_cpu.h"

#include <QtCore/QMutex>
#include <QtCore/QThread>

#include <atomic>
#include <cstdint>
#include <list>

struct CheckResult;

// The driver's state. Only Talvek_CPU (which derives from it privately) and the test probe
// (tests/driver_probe.h) reach it.
//
// Locking: listMutex guards readList, writeList, onceReadList, current and the plan
// generations; imageMutex guards image. Where both are held, listMutex is taken first. The
// host's callbacks run under listMutex. requestQueue, the burst counters, readCursor and
// ComInfo's cycle members are touched only on the link thread (ComCommunication / DataCom)
// and need no lock: a plan rebuilt on another thread does not reset readCursor and
// cycleDone itself but leaves passRestartPending for the link thread, which applies it at
// the start of its next call (see ReCreatReadVarList). errorFlag is written on the link
// thread but read by SetRegisterData on any host thread, so it is atomic.
//
// The settings record, the callbacks and the flash values are stored by the setup exports
// while other threads may be in a call: they are atomic. The record is published with release
// and loaded with acquire, so its members as the host filled them before SetComInfo are seen
// by every call that finds it. SetComInfo is called on the link thread once polling has begun,
// so the link thread's own calls never see the record change under them; a call on another
// thread while the link thread switches records reads each setting from one whole record, the
// old or the new.
struct DriverState {
    std::atomic<ComInfo*> comInfo{nullptr};
    ReadPlanList readList;     // the read plan, cycled endlessly
    WriteList writeList;       // pending writes, oldest first
    OnceReadList onceReadList; // pending one-shot reads, oldest first
    // Requests built and not yet answered (at most one). A node list: the host holds the head's
    // address until DataCom removes it, and nodes never move. spareEntries keeps finished nodes
    // for reuse, so a cycle allocates no node.
    std::list<RequestEntry> requestQueue;
    std::list<RequestEntry> spareEntries;
    std::atomic<TalvekNotifyCallback> notifyCallback{nullptr};
    std::atomic<TalvekListCallback> listCallback{nullptr};
    QMutex listMutex;
    QMutex imageMutex;
    VarInfo current{};                       // the record DataCom returns
    int32_t currentSource = kFromNothingYet; // a ListSource; hosts read it right behind
                                             // `current`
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
    std::atomic<uint8_t> errorFlag{0};
    RegisterImage image; // areas and station blocks
    std::atomic<int32_t> flashValues[3] = {{0}, {0}, {0}};
    // Lists a callback may be handed: always empty.
    QList<VarInfo> emptyList;
};

// Calls before SetComInfo: every member that needs the settings checks for them itself and then
// does nothing, returning what its comment names (0, null, or the current record). The exports
// only forward, inside NoThrow.
class Talvek_CPU : private DriverState {
public:
    TALVEK_CPU_API Talvek_CPU();
    ~Talvek_CPU();
    Talvek_CPU(const Talvek_CPU&) = delete;
    Talvek_CPU& operator=(const Talvek_CPU&) = delete;

    // Setup (driver/setup.cpp).
    void SetComInfo(ComInfo* info);
    void RegistCallBackFuncIntf(TalvekNotifyCallback notify, TalvekListCallback list);
    void FlashLocalRegister(int first, int second, int third);
    int QueryFinishFlag() const { return 1; }

    // Variable lists (driver/variable_lists.cpp).
    int AddListReadVar(const VarInfo& var);
    int AddListWriteVar(const VarInfo& var, int mode);
    int AddListOnceReadVar(VarInfo& var, int mode);

    // Read plan (driver/read_plan.cpp; the builder is lists/read_plan.cpp).
    int ReCreatReadVarList(const QList<ReadVarItem*>* items);

    // Polling cycle (driver/scheduler.cpp, driver/dispatch.cpp).
    RequestEntry* ComCommunication();
    VarInfo* DataCom(const QByteArray* response, int length);
    // The record DataCom returns, also when it returns early.
    VarInfo* CurrentRecord() { return &current; }

    // Host data access (driver/register_access.cpp).
    int GetRegisterData(int regType, const QString* addressText, int station, QByteArray* out,
                        int count);
    int SetRegisterData(const QString* name, int regType, const QString* addressText,
                        int station, const QByteArray* values, int count, int ownerId,
                        int itemId);

private:
    friend class DriverProbe;

    // Request queue nodes (driver/scheduler.cpp). A finished request's node goes back to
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
    // The list callback, handed the driver's one empty list, for a request of this owner: a
    // write taken up (ASCII), a list head dropped, a request abandoned. Caller holds listMutex.
    void CallListCallback(int32_t ownerId);
    // Called first by ComCommunication and DataCom, on the link thread.
    void EnterLinkThread();

    // The steps of DataCom (driver/dispatch.cpp), on the link thread.
    enum class Settlement {
        MoreFrames, // good, and the request waits for a further frame
        Finished,   // good: the request is done
        Resend,     // failed, retries left: the request stays queued
        Abandoned,  // failed, retries used up: the request is dropped
    };
    // A once-read whose last block is done: the host's notify callback is due.
    struct OnceReadNotice {
        bool due = false;
        int32_t ownerId = 0;
        int32_t itemId = 0;
    };
    // Checks the answer to the head request; a good read answer is decoded into the image.
    CheckResult ValidateAnswer(const QByteArray* response, int length, bool driverKind);
    // The retry and frame counters, and the request queue; `answered` receives the record of
    // a finished or abandoned request.
    Settlement SettleRequest(const CheckResult& result, VarInfo& answered);
    // The pass count and the list the request came from (caller holds listMutex); the
    // current record takes the answered one.
    OnceReadNotice AdvanceSource(const VarInfo& answered, bool good, bool driverKind);
    // The host's callbacks for a finished or abandoned request (caller holds listMutex).
    void NotifyHost(const OnceReadNotice& notice, bool abandoned);
    // After an abandoned request: the pending writes and once-reads it takes along (caller holds
    // listMutex).
    void DropPendingAfterAbandon();

    // The pieces of one host write in writeMode 2, offered to the write list in order (the
    // caller holds listMutex); returns the write list's length. `m`: the most words a piece
    // may carry.
    int QueueHostWrite(VarInfo& record, int p, const QByteArray& values, int count, int64_t m);

    // Image mirrors of writes (driver/write_through.cpp).
    // Mirror a write into the image; takes imageMutex. `mirror`: the write is on its way to the
    // device and not confirmed yet, so what it changes is journaled (image/mirror_journal.h);
    // false for a local write, which is final.
    void WriteThrough(const VarInfo& var, bool mirror = false);
    // A mirrored write (named by its data, shared by its list entry and its request) is done:
    // confirmed by the device, or abandoned and taken back out of the image. Takes imageMutex.
    void SettleMirrors(const QByteArray& writeData, bool confirmed);
    // A waiting write replaced in place: its mirrors belong to the newer write. Takes imageMutex.
    void TransferMirrors(const QByteArray& from, const QByteArray& to);

    // The settings record, or null before SetComInfo (see DriverState).
    ComInfo* Settings() const { return comInfo.load(std::memory_order_acquire); }
    // Settings as the driver uses them. maxBlockWords below 1 would be a division by zero
    // wherever requests are cut into blocks: it counts as 1.
    static int BlockWords(const ComInfo& info) {
        return info.maxBlockWords < 1 ? 1 : info.maxBlockWords;
    }
    static bool PerVarStation(const ComInfo& info) { return info.perVarStation != 0; }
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

#endif

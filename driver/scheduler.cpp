// The polling scheduler: which request goes out next, in which framing, and the request queue's
// nodes.
#include "driver/talvek_driver.h"
#include "protocol/frames.h"
#include "protocol/register_types.h"

namespace {

// A list may be served while its burst counter is at most this: five requests in a row.
constexpr int32_t kBurstLimit = 4;

// Finished nodes kept for reuse. The queue holds one request at a time, so one would do.
constexpr std::size_t kMaxSpareEntries = 4;

// A frame buffer larger than this is not kept in a spare node: ordinary frames are far smaller,
// and one unusually long write should not hold its memory for the rest of the run.
constexpr int kMaxKeptFrameBytes = 64 * 1024;

} // namespace

void Talvek_CPU::RecycleHeadEntry() {
    if (requestQueue.empty()) return;
    // The node and its frame buffer are kept; the record's texts and data are let go.
    RequestEntry& head = requestQueue.front();
    head.var = VarInfo{};
    if (head.frame.capacity() > kMaxKeptFrameBytes) head.frame = QByteArray();
    spareEntries.splice(spareEntries.begin(), requestQueue, requestQueue.begin());
    if (spareEntries.size() > kMaxSpareEntries) spareEntries.pop_back();
}

void Talvek_CPU::RecycleAllEntries() {
    while (!requestQueue.empty()) RecycleHeadEntry();
}

bool Talvek_CPU::QueueRequest(bool (*build)(const VarInfo&, RequestEntry&), const VarInfo& var) {
    // Build straight into the node that will be queued: a spare one when there is one (its
    // address never changes while it is queued, and the host holds it).
    if (spareEntries.empty()) spareEntries.emplace_back();
    const auto node = spareEntries.begin();
    if (!build(var, *node)) return false; // the node stays a spare
    requestQueue.splice(requestQueue.end(), spareEntries, node);
    ComInfo& info = *Settings();
    info.framesPerRequest = 1;
    info.framesDone = 0;
    return true;
}

bool Talvek_CPU::AsciiWriteDispatch(const VarInfo& var) {
    bool built = false;
    if (IsBitType(var.regType))
        built = QueueRequest(BuildAsciiBitWrite, var);
    else if (IsWordType(var.regType))
        built = QueueRequest(BuildAsciiWordWrite, var);
    // The host hears of every write taken up, also of one that gave no frame.
    CallListCallback(var.ownerId);
    // After a failed answer the image keeps its values until the device confirms the write. A
    // write that gave no frame is never sent: the image does not show it either.
    if (built && !errorFlag) WriteThrough(var, true);
    return built;
}

bool Talvek_CPU::BinaryWritePath(const VarInfo& var) {
    if (!QueueRequest(BuildBinaryWrite, var)) return false;
    WriteThrough(var, true);
    return true;
}

void Talvek_CPU::CallListCallback(int32_t ownerId) {
    const TalvekListCallback callback = listCallback.load();
    if (!callback) return;
    // The list is empty, whatever a callback may have put into it before.
    emptyList.clear();
    callback(&emptyList, ownerId, 1);
}

void Talvek_CPU::EnterLinkThread() {
    const Qt::HANDLE self = QThread::currentThreadId();
    if (linkThread.load(std::memory_order_relaxed) != self) linkThread.store(self);
    // A plan rebuilt on another thread restarts the pass here, as if it had been rebuilt on
    // this thread just now.
    if (passRestartPending.load(std::memory_order_relaxed) &&
        passRestartPending.exchange(false, std::memory_order_acquire)) {
        readCursor = 0;
        if (ComInfo* const info = Settings()) info->cycleDone = 0;
    }
}

RequestEntry* Talvek_CPU::ComCommunication() {
    EnterLinkThread();
    // A request still outstanding is handed out again, untouched: the host resends it.
    if (!requestQueue.empty()) return &requestQueue.front();
    ComInfo* const info = Settings();
    if (!info) return nullptr;

    QMutexLocker lock(&listMutex);
    // The framing is chosen anew for every request built.
    const bool binary = info->binaryMode != 0;
    // A head that gives no frame in this framing could never be sent and would block its
    // list for good: it is dropped and reported through the list callback (a write was
    // reported already, as every write taken up is), and nothing goes out this call.
    if (!writeList.isEmpty() && writeBurst <= kBurstLimit) {
        currentSource = kFromWriteList;
        const VarInfo& head = writeList.constFirst();
        const bool built = binary ? BinaryWritePath(head) : AsciiWriteDispatch(head);
        if (!built) {
            // Never sent: what an earlier mirror showed of it is taken back.
            const int32_t owner = head.ownerId;
            SettleMirrors(head.data, false);
            writeList.removeFirst();
            if (binary) CallListCallback(owner);
        }
        writeBurst += 1;
    } else if (!onceReadList.isEmpty() && onceBurst <= kBurstLimit) {
        currentSource = kFromOnceReadList;
        if (!QueueRequest(binary ? BuildBinaryRead : BuildAsciiRead, onceReadList.constFirst())) {
            const int32_t owner = onceReadList.constFirst().ownerId;
            onceReadList.removeFirst();
            CallListCallback(owner);
        }
        onceBurst += 1;
    } else if (!readList.isEmpty()) {
        currentSource = kFromReadList;
        requestPlanGeneration = planGeneration;
        if (!QueueRequest(binary ? BuildBinaryRead : BuildAsciiRead, readList.constFirst())) {
            const int32_t owner = readList.constFirst().ownerId;
            readList.takeFirst();
            CallListCallback(owner);
        }
        writeBurst = 0;
        onceBurst = 0;
    } else {
        // Nothing to serve: the pass is complete.
        writeBurst = 0;
        onceBurst = 0;
        info->cycleDone = 1;
    }
    // The head record stays in its list; DataCom advances the list when the request is done.
    return requestQueue.empty() ? nullptr : &requestQueue.front();
}

extern "C" {

// Before SetComInfo there is nothing to send: null. So it is when memory runs out while a request
// is built: the list head stays, and a later call builds it.
TALVEK_CPU_API RequestEntry* ComCommunication() {
    return NoThrow(static_cast<RequestEntry*>(nullptr),
                   [] { return TheDriver().ComCommunication(); });
}
}

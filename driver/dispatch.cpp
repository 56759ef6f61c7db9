// DataCom: checks the answer to the request in flight, stores its data, and settles the request
// (finished, sent again, or abandoned), advancing the list it came from and telling the host.
#include "driver/talvek_driver.h"
#include "protocol/decode.h"
#include "protocol/validation.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

namespace {

// +1 without leaving the int range: a count the host left at INT_MAX stays there.
inline int32_t Increment(int32_t v) {
    return v == INT32_MAX ? v : v + 1;
}

// Members 1..14 of a list record into the current record; the current record never carries
// values (the host fetches them from the image), so its data is emptied.
void UpdateCurrent(VarInfo& current, const VarInfo& from) {
    current.ownerId = from.ownerId;
    current.itemId = from.itemId;
    current.writeFlag = from.writeFlag;
    current.framing = from.framing;
    current.reqKind = from.reqKind;
    current.status = from.status;
    current.name = from.name;
    current.addressText = from.addressText;
    current.regType = from.regType;
    current.address = from.address;
    current.station = from.station;
    current.count = from.count;
    current.auxA = from.auxA;
    current.auxB = from.auxB;
    current.data.clear();
}

// Removes every record of the station, keeping the order of the others.
template <typename List>
void RemoveStation(List& list, int32_t station) {
    list.RemoveIf([station](const VarInfo& v) { return v.station == station; });
}

} // namespace

// DataCom in four steps: validate the answer (and store a good read answer), settle the request
// (one frame more, finished, resend or abandoned), advance the list it came from, and notify the
// host. An abandoned request then drops what waits behind it.
VarInfo* Talvek_CPU::DataCom(const QByteArray* response, int length) {
    EnterLinkThread();
    // Before SetComInfo there is no request and no setting to work with; with no request out
    // there is nothing to check.
    const ComInfo* const info = Settings();
    if (!info || requestQueue.empty()) {
        QMutexLocker lock(&listMutex);
        current.status = kStatusGood;
        return &current;
    }

    const bool driverKind = requestQueue.front().var.reqKind == info->defaultReqKind;
    const CheckResult result = ValidateAnswer(response, length, driverKind);
    VarInfo answered;
    const Settlement settlement = SettleRequest(result, answered);

    QMutexLocker lock(&listMutex);
    switch (settlement) {
    case Settlement::MoreFrames:
        current.status = result.code;
        return &current;
    case Settlement::Resend:
        current.status = kStatusResend;
        return &current;
    case Settlement::Finished:
    case Settlement::Abandoned:
        break;
    }
    const OnceReadNotice notice = AdvanceSource(answered, result.good, driverKind);
    const bool abandoned = settlement == Settlement::Abandoned;
    NotifyHost(notice, abandoned);
    if (abandoned) DropPendingAfterAbandon();
    current.status = result.code;
    return &current;
}

CheckResult Talvek_CPU::ValidateAnswer(const QByteArray* response, int length, bool driverKind) {
    const RequestEntry& head = requestQueue.front();
    const char* bytes = "";
    int available = 0;
    if (response) {
        bytes = response->constData();
        available = int(std::min<int64_t>(response->size(), INT_MAX));
    }
    // framesDone is read as the settling of earlier answers left it: this answer is not counted
    // yet.
    const CheckResult result =
        driverKind ? CheckDriverKindResponse(head, bytes, available, length)
                   : CheckHostKindResponse(head, bytes, available, length, Settings()->framesDone);
    // A good read answer (or a host-kind answer that asks for it) is stored under the image
    // lock, so readers see all of its words or none.
    if (result.decode) {
        QMutexLocker imageLock(&imageMutex);
        try {
            DecodeResponse(head, bytes, available, PerVarStation(*Settings()), image);
        } catch (const std::bad_alloc&) {
            // No memory for a new station block: the words stored so far stay stored, the
            // answer still counts as received, and nothing is thrown to the host.
        }
    }
    return result;
}

Talvek_CPU::Settlement Talvek_CPU::SettleRequest(const CheckResult& result, VarInfo& answered) {
    // `answered` receives the record of the request answered when it is done: the current
    // record describes it, whatever has happened to its list since the request was built.
    ComInfo& info = *Settings();
    if (result.good) {
        errorFlag = 0;
        answered = std::move(requestQueue.front().var);
        // The node is kept for the next request, so a cycle allocates no node.
        RecycleHeadEntry();
        info.framesDone = Increment(info.framesDone);
        return info.framesDone < info.framesPerRequest ? Settlement::MoreFrames
                                                       : Settlement::Finished;
    }
    errorFlag = 1;
    readCursor = 0;
    info.cycleDone = 0;
    info.retryCount = Increment(info.retryCount);
    // The entry stays queued: the next ComCommunication hands it out again.
    if (info.retryCount <= info.retryLimit) return Settlement::Resend;
    // Retries used up: abandon the request.
    info.retryCount = 0;
    answered = std::move(requestQueue.front().var);
    RecycleAllEntries();
    return Settlement::Abandoned;
}

Talvek_CPU::OnceReadNotice Talvek_CPU::AdvanceSource(const VarInfo& answered, bool good,
                                                     bool driverKind) {
    // End of a read pass: one good driver-kind answer more than the read list has records,
    // whatever list the answers came from. Counted here because the read list's length is
    // guarded by the list lock.
    ComInfo& info = *Settings();
    if (good && driverKind && info.cycleDone == 0) {
        readCursor += 1;
        if (readCursor > int(readList.size())) {
            readCursor = 0;
            info.cycleDone = 1;
        }
    }

    OnceReadNotice notice;
    switch (currentSource) {
    case kFromWriteList: // the write is done (or dropped)
        UpdateCurrent(current, answered);
        // Its mirror in the image stands if the device took it, and is taken back if not.
        SettleMirrors(answered.data, good);
        if (!writeList.isEmpty()) writeList.removeFirst();
        break;
    case kFromOnceReadList:
        UpdateCurrent(current, answered);
        if (!onceReadList.isEmpty()) {
            const int32_t owner = onceReadList.constFirst().ownerId;
            const int32_t item = onceReadList.constFirst().itemId;
            onceReadList.removeFirst();
            // The host hears of a driver-kind once-read when its last block is done: no later
            // record has the same owner and item.
            bool more = false;
            for (int i = 0; i < int(onceReadList.size()) && !more; ++i) {
                const VarInfo& v = onceReadList.at(i);
                more = v.ownerId == owner && v.itemId == item;
            }
            notice = {driverKind && !more, owner, item};
        }
        break;
    case kFromReadList: // the block goes to the end of the plan
        UpdateCurrent(current, answered);
        // An answer to a plan that has since been rebuilt leaves the new plan as it is: its
        // head has not been asked for yet.
        if (requestPlanGeneration == planGeneration) readList.RotateHeadToEnd();
        break;
    default: // no request built yet
        break;
    }
    return notice;
}

void Talvek_CPU::NotifyHost(const OnceReadNotice& notice, bool abandoned) {
    const TalvekNotifyCallback notify = notifyCallback.load();
    if (notice.due && notify)
        notify(Settings()->hostHandle, notice.ownerId, notice.itemId,
               abandoned ? kOnceReadFailed : kOnceReadDone);
    // Abandoned: the host hears of it through the list callback.
    if (abandoned) CallListCallback(current.ownerId);
}

void Talvek_CPU::DropPendingAfterAbandon() {
    // Pending writes and once-reads are dropped (in station mode only those of the failing
    // station); the read plan stays. Flushed writes never reach the device: what their mirrors
    // showed is taken back, newest first.
    const bool perStation = PerVarStation(*Settings());
    for (int i = int(writeList.size()) - 1; i >= 0; --i) {
        const VarInfo& w = writeList.at(i);
        if (!perStation || w.station == current.station) SettleMirrors(w.data, false);
    }
    if (perStation) {
        RemoveStation(onceReadList, current.station);
        RemoveStation(writeList, current.station);
    } else {
        onceReadList.clear();
        writeList.clear();
    }
}

extern "C" {

// A null answer counts as nothing received.
TALVEK_CPU_API VarInfo* DataCom(const QByteArray* response, int length) {
    Talvek_CPU& driver = TheDriver();
    return NoThrow(driver.CurrentRecord(), [&] { return driver.DataCom(response, length); });
}
}

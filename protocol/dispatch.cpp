// DataCom: checks the answer to the request in flight, stores its data, and settles the request
// (finished, sent again, or abandoned), advancing the list it came from.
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
void RemoveStation(QList<VarInfo>& list, int32_t station) {
    const auto end = std::remove_if(list.begin(), list.end(),
                                    [station](const VarInfo& v) { return v.station == station; });
    list.erase(end, list.end());
}

} // namespace

VarInfo* Talvek_CPU::DataCom(const QByteArray* response, int length) {
    EnterLinkThread();
    current.status = 1;
    // Before SetComInfo there is no request and no setting to work with.
    if (!comInfo || requestQueue.empty()) return &current;

    const RequestEntry& head = requestQueue.front();
    const char* bytes = "";
    int available = 0;
    if (response) {
        bytes = response->constData();
        available = int(std::min<int64_t>(response->size(), INT_MAX));
    }

    // Validate; a good read answer (or a host-kind answer that asks for it) is stored under the
    // image lock, so readers see all of its words or none.
    const bool driverKind = head.var.reqKind == comInfo->defaultReqKind;
    const CheckResult result =
        driverKind ? CheckDriverKindResponse(head, bytes, available, length)
                   : CheckHostKindResponse(head, bytes, available, length, comInfo->framesDone);
    if (result.decode) {
        QMutexLocker imageLock(&imageMutex);
        try {
            DecodeResponse(head, bytes, available, PerVarStation(), image);
        } catch (const std::bad_alloc&) {
            // No memory for a new station block: the words stored so far stay stored, the
            // answer still counts as received, and nothing is thrown to the host.
        }
    }
    const int code = result.code;
    const bool good = code == 1 || code == 100;

    // The record of the request answered: the current record describes it, whatever has
    // happened to its list since the request was built.
    VarInfo answered;
    if (good) {
        errorFlag = 0;
        answered = std::move(requestQueue.front().var);
        // The node is kept for the next request, so a cycle allocates no node.
        RecycleHeadEntry();
        comInfo->framesDone = Increment(comInfo->framesDone);
        if (comInfo->framesDone < comInfo->framesPerRequest) {
            QMutexLocker lock(&listMutex);
            current.status = code;
            return &current;
        }
    } else {
        errorFlag = 1;
        readCursor = 0;
        comInfo->cycleDone = 0;
        comInfo->retryCount = Increment(comInfo->retryCount);
        if (comInfo->retryCount <= comInfo->retryLimit) {
            // The entry stays queued: the next ComCommunication hands it out again.
            QMutexLocker lock(&listMutex);
            current.status = 0;
            return &current;
        }
        // Retries used up: abandon the request.
        comInfo->retryCount = 0;
        answered = std::move(requestQueue.front().var);
        RecycleAllEntries();
    }

    QMutexLocker lock(&listMutex);
    // End of a read pass: one good driver-kind answer more than the read list has records,
    // whatever list the answers came from. Counted here because the read list's length is
    // guarded by the list lock.
    if (good && driverKind && comInfo->cycleDone == 0) {
        readCursor += 1;
        if (readCursor > int(readList.size())) {
            readCursor = 0;
            comInfo->cycleDone = 1;
        }
    }

    switch (currentSource) {
    case 1: // write list: the write is done (or dropped)
        UpdateCurrent(current, answered);
        // Its mirror in the image stands if the device took it, and is taken back if not.
        SettleMirrors(answered.data, good);
        if (!writeList.isEmpty()) writeList.removeFirst();
        break;
    case 2: // once-read list
        UpdateCurrent(current, answered);
        if (!onceReadList.isEmpty()) {
            const int32_t owner = onceReadList.constFirst().ownerId;
            const int32_t item = onceReadList.constFirst().itemId;
            if (driverKind && notifyCallback) {
                // The head is the last block of its once-read when no later record has the
                // same owner and item.
                bool more = false;
                for (int i = 1; i < int(onceReadList.size()) && !more; ++i) {
                    const VarInfo& v = onceReadList.at(i);
                    more = v.ownerId == owner && v.itemId == item;
                }
                if (!more) notifyCallback(comInfo->hostHandle, owner, item, errorFlag == 1 ? 2 : 1);
            }
            onceReadList.removeFirst();
        }
        break;
    case 0: // read list: the block goes to the end of the plan
        UpdateCurrent(current, answered);
        // An answer to a plan that has since been rebuilt leaves the new plan as it is: its
        // head has not been asked for yet.
        if (requestPlanGeneration == planGeneration) readList.RotateHeadToEnd();
        break;
    default: // no request built yet
        break;
    }

    if (errorFlag == 1) {
        // Abandoned: tell the host, then drop pending writes and once-reads (in station mode
        // only those of the failing station). The read plan stays.
        if (listCallback) {
            QList<VarInfo> none;
            listCallback(&none, current.ownerId, 1);
        }
        // Flushed writes never reach the device: what their mirrors showed is taken back,
        // newest first.
        const bool perStation = PerVarStation();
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

    current.status = code;
    return &current;
}

extern "C" {

// A null answer counts as nothing received.
TALVEK_CPU_API VarInfo* DataCom(const QByteArray* response, int length) {
    Talvek_CPU& driver = TheDriver();
    return NoThrow(&driver.current, [&] { return driver.DataCom(response, length); });
}
}

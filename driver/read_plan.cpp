// Installing the read plan: the builder (lists/read_plan.cpp) makes the records, the driver
// replaces its read list with them and restarts the pass.
#include "lists/read_plan.h"
#include "driver/talvek_driver.h"

#include <new>

int Talvek_CPU::ReCreatReadVarList(const QList<ReadVarItem*>* items) {
    // Before SetComInfo there are no settings to build with: nothing changes and the result is 0.
    ComInfo* const info = Settings();
    if (!info) return 0;
    QMutexLocker lock(&listMutex);
    readList.clear();
    // A request still out for the old plan no longer names its head.
    ++planGeneration;
    if (!items || items->isEmpty()) return 0;

    // The pass starts again with the new plan. readCursor and cycleDone belong to the link
    // thread: on any other thread the restart is left for it to apply.
    const Qt::HANDLE link = linkThread.load();
    if (link == nullptr || link == QThread::currentThreadId()) {
        readCursor = 0;
        info->cycleDone = 0;
    } else {
        passRestartPending.store(true, std::memory_order_release);
    }

    PlanSettings settings;
    settings.blockWords = BlockWords(*info);
    settings.perStation = PerVarStation(*info);
    settings.defaultStation = info->defaultStation;
    settings.framing = info->binaryMode;
    settings.reqKind = info->defaultReqKind;
    try {
        readList.Assign(BuildReadPlan(settings, *items));
    } catch (const std::bad_alloc&) {
        // A plan too large for memory (a host count near the int range with small blocks makes
        // count / maxBlockWords entries) leaves an empty plan instead of unwinding into the host.
        readList.clear();
        return 0;
    }
    return settings.perStation ? readList.size() : 0;
}

extern "C" {

TALVEK_CPU_API int ReCreatReadVarList(const QList<ReadVarItem*>* items) {
    return NoThrow(0, [&] { return TheDriver().ReCreatReadVarList(items); });
}
}

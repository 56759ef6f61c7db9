// The read-plan builder (lists/read_plan.cpp): the host's variable set in, the read plan's
// records out. It touches nothing else; the driver installs the records (driver/read_plan.cpp).
#ifndef TALVEK_READ_PLAN_H
#define TALVEK_READ_PLAN_H

#include "talvek_cpu.h"

#include <cstdint>
#include <vector>

// The settings one build uses, read once from the host's settings record.
struct PlanSettings {
    int32_t blockWords = 1; // maxBlockWords; below 1 counts as 1
    bool perStation = false;
    int32_t defaultStation = 0;
    int32_t framing = 0; // binaryMode
    int32_t reqKind = 0; // defaultReqKind
};

// The plan's records in plan order, head first. Items that are null, have an invalid address or
// register type, or lie outside their area are left out. May throw std::bad_alloc.
std::vector<VarInfo> BuildReadPlan(const PlanSettings& settings, const QList<ReadVarItem*>& items);

#endif

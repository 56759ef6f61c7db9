// Setup of the driver object: the settings record, the callbacks, the flash values. Their
// exports are in driver/exports.cpp.
#include "driver/talvek_driver.h"

#include <cstddef>

// Hosts read the source of the request just answered right behind the record DataCom returns.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
static_assert(offsetof(DriverState, currentSource) ==
                  offsetof(DriverState, current) + sizeof(VarInfo),
              "currentSource must directly follow the current record");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

Talvek_CPU::Talvek_CPU() = default;

Talvek_CPU::~Talvek_CPU() = default;

void Talvek_CPU::SetComInfo(ComInfo* info) {
    comInfo = info;
    if (!info) return;
    info->setupFlag = 0;
    info->setupCount = 0;
}

void Talvek_CPU::RegistCallBackFuncIntf(TalvekNotifyCallback notify, TalvekListCallback list) {
    notifyCallback = notify;
    listCallback = list;
}

void Talvek_CPU::FlashLocalRegister(int first, int second, int third) {
    flashValues[0] = first;
    flashValues[1] = second;
    flashValues[2] = third;
}

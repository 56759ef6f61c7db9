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
    // The record's two setup members are zeroed before it is published: a call on another
    // thread that finds the record finds them zeroed too.
    if (info) {
        info->setupFlag = 0;
        info->setupCount = 0;
    }
    comInfo.store(info, std::memory_order_release);
}

void Talvek_CPU::RegistCallBackFuncIntf(TalvekNotifyCallback notify, TalvekListCallback list) {
    notifyCallback.store(notify);
    listCallback.store(list);
}

void Talvek_CPU::FlashLocalRegister(int first, int second, int third) {
    flashValues[0] = first;
    flashValues[1] = second;
    flashValues[2] = third;
}

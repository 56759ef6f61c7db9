// Exported entry points of the setup calls and the address converter: thin wrappers over the
// library's one driver object.
#include "driver/talvek_driver.h"

namespace {
// Constructed when the library is loaded, destroyed when it is unloaded.
Talvek_CPU theDriver;
} // namespace

Talvek_CPU& TheDriver() { return theDriver; }

extern "C" {

TALVEK_CPU_API void SetComInfo(ComInfo* info) {
    NoThrow([&] { theDriver.SetComInfo(info); });
}

TALVEK_CPU_API void RegistCallBackFuncIntf(TalvekNotifyCallback notify, TalvekListCallback list) {
    NoThrow([&] { theDriver.RegistCallBackFuncIntf(notify, list); });
}

TALVEK_CPU_API void FlashLocalRegister(int first, int second, int third) {
    NoThrow([&] { theDriver.FlashLocalRegister(first, second, third); });
}

TALVEK_CPU_API int QueryFinishFlag() { return theDriver.QueryFinishFlag(); }

TALVEK_CPU_API int PLCAddressChangeIntef(int regType, const QString* text) {
    return NoThrow(-1, [&] { return ConvertAddress(regType, text ? *text : QString()); });
}
}

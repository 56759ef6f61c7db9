#include "driver/talvek_driver.h"

void Talvek_CPU::WriteThrough(const VarInfo& var) {
    QMutexLocker lock(&imageMutex);
    WriteThroughImage(var, PerVarStation(), image);
}

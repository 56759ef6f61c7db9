// The driver's image mirrors of writes: local writes, writes on their way to the device, and
// their settling. The image side is image/write_through.cpp and image/mirror_journal.cpp.
#include "driver/talvek_driver.h"

#include <new>

void Talvek_CPU::WriteThrough(const VarInfo& var, bool mirror) {
    // Without settings there is no mode to write in.
    const ComInfo* const info = Settings();
    if (!info) return;
    QMutexLocker lock(&imageMutex);
    try {
        // A mirror of a write not yet confirmed keeps what it changes in a journal, so that
        // the write can be taken back out of the image if it is abandoned.
        const MirrorJournal::Id journal = mirror ? image.journal.Open(var.data) : 0;
        WriteThroughImage(var, PerVarStation(*info), image, journal);
    } catch (const std::bad_alloc&) {
        // Out of memory for a new station block: the words written so far stay written, and the
        // block list and its index are consistent. Nothing may be thrown to the host.
    }
}

void Talvek_CPU::SettleMirrors(const QByteArray& writeData, bool confirmed) {
    if (writeData.isEmpty()) return;
    QMutexLocker lock(&imageMutex);
    image.journal.Settle(writeData, confirmed, image);
}

void Talvek_CPU::TransferMirrors(const QByteArray& from, const QByteArray& to) {
    if (from.isEmpty()) return;
    QMutexLocker lock(&imageMutex);
    image.journal.Transfer(from, to, image);
}

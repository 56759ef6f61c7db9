/*
 * A new write overwrites its match waiting behind the head, while a once-read yields to its match.
 */
#include "lists/pending_lists.h"

WriteAdd AddFilteredWrite(WriteList& list, const VarInfo& var, QByteArray* replaced) {
    if (list.size() >= 2) {
        const int waiting = list.Find(WriteTarget::Of(var), 1);
        if (waiting >= 0) {
            if (replaced) *replaced = list.at(waiting).data;
            list.ReplaceSameKey(waiting, var);
            return WriteAdd::Replaced;
        }
        // Tested after the replacement, which adds no entry and so still works at 1024.
        if (list.size() >= kListLimit) return WriteAdd::Dropped;
    }
    list.append(var);
    return WriteAdd::Appended;
}

void AddFilteredOnceRead(OnceReadList& list, const VarInfo& piece) {
    // The caller is not told when a piece is refused.
    if (list.size() < kListLimit && list.Find(OnceReadKey::Of(piece)) < 0) list.append(piece);
}

// Records the driver's callbacks for the tests: each call of the notify and the list callback,
// in order. Tests clear both before they start.
#ifndef TALVEK_TESTS_CALLBACK_RECORDER_H
#define TALVEK_TESTS_CALLBACK_RECORDER_H

#include "talvek_cpu.h"

#include <vector>

namespace callback_recorder {

struct Notification {
    int32_t handle, ownerId, itemId, outcome;
};
struct ListCall {
    int size;
    int32_t ownerId, one;
};
inline std::vector<Notification> notes;
inline std::vector<ListCall> listCalls;

inline void OnNotify(int32_t handle, int32_t ownerId, int32_t itemId, int32_t outcome) {
    notes.push_back({handle, ownerId, itemId, outcome});
}
inline void OnList(QList<VarInfo>* list, int32_t ownerId, int32_t one) {
    listCalls.push_back({int(list->size()), ownerId, one});
}

} // namespace callback_recorder

#endif

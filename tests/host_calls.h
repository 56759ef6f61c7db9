// What a host does around DataCom, for the tests: hand it answer bytes, and read the source of
// the request just answered where a host reads it.
#ifndef TALVEK_TESTS_HOST_CALLS_H
#define TALVEK_TESTS_HOST_CALLS_H

#include "driver/talvek_driver.h"

#include <cstdint>
#include <string>

namespace host_calls {

// The answer's bytes handed to DataCom with their length (or `length`, when given); the record
// DataCom returns.
inline VarInfo* Deliver(Talvek_CPU& d, const std::string& answer, int length = -1) {
    const QByteArray bytes(answer.data(), int(answer.size()));
    return d.DataCom(&bytes, length < 0 ? int(bytes.size()) : length);
}

// The source of the request last answered, as a host reads it: right behind the record.
inline int32_t SourceBehind(const VarInfo* record) {
    return *reinterpret_cast<const int32_t*>(record + 1);
}

} // namespace host_calls

#endif

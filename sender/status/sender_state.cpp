/*
 * Provides the process's single state record, built on first use, and its session id.
 */
#include "sender/status/sender_state.h"

#include "platform/process/kernel_objects.h"

namespace qvsend {

SenderState& sender_state() {
    static SenderState s;
    return s;
}

int current_session_id() { return static_cast<int>(qvplat::current_session_id()); }

}  // namespace qvsend

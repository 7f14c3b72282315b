/*
 * Asks whether the named stop event can be opened and treats only file_not_found as proof that no
 * sender runs.
 */
#include "common/process/stop_event.h"

#include "platform/process/kernel_objects.h"

namespace qv {

bool sender_stop_event_exists() {
    qvplat::KernelHandle event;
    const qvplat::Err e = qvplat::open_event(sender_stop_event_name, qvplat::kaccess::synchronize, event);
    if (e == qvplat::Err::ok) return true;  // the handle closes here
    return e != qvplat::Err::file_not_found;
}

}  // namespace qv

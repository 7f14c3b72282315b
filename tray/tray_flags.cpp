/*
 * Holds the process's single set of flags, built on the first call.
 */
#include "tray/tray_flags.h"

namespace qv {

TrayFlags& tray_flags() {
    static TrayFlags flags;
    return flags;
}

}  // namespace qv

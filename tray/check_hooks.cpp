/*
 * Holds the one hook table, built on first use.
 */
#include "tray/check_hooks.h"

namespace qv {

TrayCheckHooks& tray_check_hooks() {
    static TrayCheckHooks hooks;
    return hooks;
}

}  // namespace qv

/*
 * Keeps a single runner table, created by the first call.
 */
#include "tray/check_runner_hooks.h"

namespace qv {

CheckRunnerHooks& check_runner_hooks() {
    static CheckRunnerHooks hooks;
    return hooks;
}

}  // namespace qv

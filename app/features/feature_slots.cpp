// The handlers of the later subsystems, plugged into the web API's slots.
// Built into the shipped executable (and the tray test harness) only: the app
// library stays free of those folders.
#include "app/roles.h"
#include "remote/edit_route.h"

namespace qv {

void fill_feature_slots() { qvedplay::fill_edit_slots(); }

}  // namespace qv

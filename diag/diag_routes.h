#pragma once
// Plugs the report routes, GET /api/diag, the support archive route and the
// state document's previous_crash into the web API's slots.
namespace qvdiag {

void fill_diag_slots();

}  // namespace qvdiag

#pragma once
// Puts the preview routes, the camera routes and the state document's camera
// members into the web server's slots, and starts the camera session.
namespace qvpvhost {

void fill_preview_slots();

}  // namespace qvpvhost

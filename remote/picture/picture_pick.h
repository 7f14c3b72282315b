#pragma once
// POST /api/brbpic/pick: the file-open dialog on this PC, then the import
// and the cache.
#include <functional>
#include <string>

namespace qvremote {

// The reply body (ok with the record's members and the thumbnail, or an
// error word). Called under the picture routes' lock.
std::string brb_pick_picture();

// Shows the dialog from an invisible owner window; true with `path` when a
// file was chosen, else `cancelled` tells a cancel from a failure.
bool choose_picture_file(std::string& path, bool& cancelled);

}  // namespace qvremote

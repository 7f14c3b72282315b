/*
 * Journals a request to show a file, with its parent folder split off.
 */
#include "platform/gui/shell.h"

#include "platform/gui/gui_state.h"

namespace qvplat::gui {

void reveal_in_folder(const std::filesystem::path& file) {
    detail::journal("reveal", sim::Json{{"folder", file.parent_path().string()}, {"path", file.string()}});
}

}  // namespace qvplat::gui

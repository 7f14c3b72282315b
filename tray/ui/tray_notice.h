#pragma once
// The tray notice: the text of the last failed Start, shown in the "did not
// start sending" balloon and by the state document. Its own lock.
#include <string>

namespace qv {

std::string tray_notice();
void set_tray_notice(std::string text);

}  // namespace qv

#pragma once
// The class name of a window, as the window system reports it.
#include <string>

#include "platform/system/desktop.h"

namespace qv {

// At most 255 UTF-16 units of the class name (as UTF-8); empty when the
// window does not exist or the query fails.
std::string window_class_name(qvplat::WindowHandle window);

}  // namespace qv

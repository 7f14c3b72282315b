#include "common/text/window_class.h"

#include "common/text/text.h"

namespace qv {

std::string window_class_name(qvplat::WindowHandle window) {
    const auto info = qvplat::window_info(window);
    if (!info) return {};
    std::u16string wide = to_utf16(info->class_name);
    if (wide.size() > 255) {
        wide.resize(255);
        // Never leave half of a surrogate pair at the cut.
        if (wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    }
    return to_utf8(wide);
}

}  // namespace qv

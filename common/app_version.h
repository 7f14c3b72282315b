#pragma once
// The application version text, as the hosted service and the update feed see it.
#include <string_view>

namespace qv {

inline constexpr std::string_view app_version = "1.1.0";

}  // namespace qv

#pragma once
// The one check of a sound device id used as a sound role's endpoint, shared by
// the setup preferences and the sender's command line.
#include <string_view>

namespace qv {

// 1 to 200 characters of '-', '.', '0'-'9', 'A'-'F', 'a'-'f', '{' and '}'.
bool is_sound_role_id(std::string_view id);

}  // namespace qv

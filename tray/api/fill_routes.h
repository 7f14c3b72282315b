#pragma once
// Plugs the pairing, link, window and tool routes into the local API's slots.
namespace qv {

void fill_link_and_tool_slots();

}  // namespace qv

#pragma once
// CRC-32 as ZIP and Ethernet use it (reflected polynomial 0xEDB88320, initial
// value and final complement 0xFFFFFFFF), from a 256-entry table.
#include <cstddef>
#include <cstdint>

namespace qv {

std::uint32_t crc32_ieee(const std::uint8_t* data, std::size_t size);

}  // namespace qv

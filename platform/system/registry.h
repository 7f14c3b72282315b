#pragma once
// Registry values under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
//
// Values keep their type and their raw bytes as stored: a string value holds
// UTF-16LE code units with the terminating NUL, a DWORD four little-endian
// bytes, a QWORD eight. Key paths use backslashes ("Software\\Quorvane");
// key paths and value names compare without regard to ASCII case; the empty
// name is the key's default value. Every process of the machine sees the same
// registry (backed by the simulated machine).
//
// Fault points (platform/fault.h), keyed by the value's full name as the
// caller spelled it (C text "HKCU\\Software\\Quorvane\\AntiCheatSafe"): "registry.read.denied",
// "registry.write.denied" and "registry.delete.denied" make that call fail
// with Err::access_denied.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvplat {

enum class RegRoot { current_user, local_machine };

// Registry value types, with the numbers the registry uses.
enum class RegType : std::uint32_t {
    none = 0,
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,
    multi_sz = 7,
    qword = 11,
};

struct RegValue {
    RegType type = RegType::none;
    std::vector<std::uint8_t> data;  // raw bytes as stored
    bool operator==(const RegValue&) const = default;
};

// Value builders. reg_string converts UTF-8 to UTF-16LE and adds the NUL.
RegValue reg_dword(std::uint32_t v);
RegValue reg_qword(std::uint64_t v);
RegValue reg_string(std::string_view utf8, RegType type = RegType::sz);
RegValue reg_binary(std::span<const std::uint8_t> bytes);

// Reads one value with its type and bytes.
// Err::file_not_found when the key or the value does not exist; other kinds
// (access_denied, io_error, ...) when the registry cannot be read.
Err reg_read(RegRoot root, std::string_view key, std::string_view name, RegValue& out);

// Typed reads. Err::file_not_found as above; Err::not_supported when the value
// exists with another type (a DWORD read of a string, ...) or with a size that
// does not fit the type. reg_read_string accepts REG_SZ and REG_EXPAND_SZ
// (not expanded) and stops at the first NUL.
Err reg_read_dword(RegRoot root, std::string_view key, std::string_view name, std::uint32_t& out);
Err reg_read_qword(RegRoot root, std::string_view key, std::string_view name, std::uint64_t& out);
Err reg_read_string(RegRoot root, std::string_view key, std::string_view name, std::string& out);

// Writes one value, creating the key (and its parents) when needed.
Err reg_write(RegRoot root, std::string_view key, std::string_view name, const RegValue& value);
Err reg_write_dword(RegRoot root, std::string_view key, std::string_view name, std::uint32_t v);
Err reg_write_qword(RegRoot root, std::string_view key, std::string_view name, std::uint64_t v);
Err reg_write_string(RegRoot root, std::string_view key, std::string_view name, std::string_view utf8,
                     RegType type = RegType::sz);

// Deletes one value. Err::file_not_found when the key or the value does not exist.
Err reg_delete_value(RegRoot root, std::string_view key, std::string_view name);

// Creates a key (and its parents); ok when it exists already.
Err reg_create_key(RegRoot root, std::string_view key);
// Deletes a key with its values and subkeys. Err::file_not_found when absent.
Err reg_delete_key(RegRoot root, std::string_view key);
// True when the key exists (explicitly or as the parent of a stored key).
bool reg_key_exists(RegRoot root, std::string_view key);

// Names of the direct subkeys, sorted without regard to case.
// Err::file_not_found when the key does not exist.
Err reg_subkeys(RegRoot root, std::string_view key, std::vector<std::string>& out);
// Names of the key's values, sorted. Err::file_not_found when absent.
Err reg_value_names(RegRoot root, std::string_view key, std::vector<std::string>& out);

}  // namespace qvplat

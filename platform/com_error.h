#pragma once
// The error that failed component-platform calls raise (the kind of call that
// reports an HRESULT: COM, the capture and audio interfaces). It carries the
// 32-bit result code and an optional UTF-8 message.
//
// Like the error type it stands in for, it does not derive from
// std::exception: code that catches std::exception does not swallow it, and
// the process entry reports it with its own line.
#include <cstdint>
#include <string>
#include <utility>

namespace qvplat {

class ComError {
public:
    explicit ComError(std::uint32_t code, std::string message = {})
        : code_(code), message_(std::move(message)) {}

    // The result code as an unsigned 32-bit value (0x80070005, ...).
    std::uint32_t code() const noexcept { return code_; }
    // The message text, empty when the failure carried none.
    const std::string& message() const noexcept { return message_; }

private:
    std::uint32_t code_;
    std::string message_;
};

// Result codes the platform layer raises with.
inline constexpr std::uint32_t e_fail = 0x80004005u;          // unspecified failure
inline constexpr std::uint32_t e_access_denied = 0x80070005u; // access denied
inline constexpr std::uint32_t e_not_impl = 0x80004001u;      // not implemented

}  // namespace qvplat

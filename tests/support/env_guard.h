#pragma once
// Environment variables changed for one test and put back afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard() { restore(); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    // Sets the variable (nullopt unsets it); its first earlier value is kept.
    void set(const std::string& name, const std::optional<std::string>& value);
    // Puts every variable back as it was before the first set, newest first.
    void restore();

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qvtest

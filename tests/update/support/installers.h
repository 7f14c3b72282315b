#pragma once
// Test installers: the fake installer program signed by the signing tool with
// the build's test PKI, and a simulated machine that trusts that PKI.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace qvupdate_test {

std::filesystem::path pki_dir();
// A machine whose code-signing roots and revocation lists are the test PKI's.
qvplat::sim::Machine trusting_machine(bool with_crls = true);
// Signs the fake installer (or another body) into `out` with the signing
// tool's options; false when the tool failed.
bool make_installer(const std::filesystem::path& out, const std::vector<std::string>& options = {},
                    const std::filesystem::path& body = {});

}  // namespace qvupdate_test

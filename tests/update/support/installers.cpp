/*
 * Makes signed installers by running the signing tool as a child process, and builds the simulated
 * machine that trusts the same PKI folder, so that signer and verifier agree.
 */
#include "tests/update/support/installers.h"

#include "platform/process/process.h"

namespace qvupdate_test {

std::filesystem::path pki_dir() { return std::filesystem::path(QV_BIN_DIR) / ".." / "test-material" / "pki"; }

qvplat::sim::Machine trusting_machine(bool with_crls) {
    auto m = qvplat::sim::basic_machine();
    m.trust_roots_file = (pki_dir() / "roots.pem").string();
    if (with_crls) m.trust_crl_file = (pki_dir() / "crls.pem").string();
    return m;
}

bool make_installer(const std::filesystem::path& out, const std::vector<std::string>& options,
                    const std::filesystem::path& body) {
    qvplat::SpawnOptions so;
    so.argv = {std::string(QV_BIN_DIR) + "/qv-sign-installer", "--in",
               body.empty() ? std::string(QV_BIN_DIR) + "/fake-setup" : body.string(),
               "--out", out.string(), "--pki", pki_dir().string()};
    // The caller's options come after the fixed arguments.
    so.argv.insert(so.argv.end(), options.begin(), options.end());
    qvplat::Spawned sp;
    // Evaluated left to right: the exit code is read only once the process has started and ended
    // within 60 seconds.
    return qvplat::spawn(so, sp) == qvplat::Err::ok && sp.process.wait(60000) && sp.process.exit_code() == 0;
}

}  // namespace qvupdate_test

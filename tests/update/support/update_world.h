#pragma once
// One test's update world: the hosted stand-in serving the feed and the
// installer under the production-shaped update host, a simulated machine
// that maps that host to it and trusts the test PKI, a data folder and a
// pinned wall clock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sim/control.h"
#include "tests/support/hosted_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/update/support/feeds.h"
#include "update/updater.h"

namespace qvupdate_test {

inline constexpr const char* kFeedPath = "/quorvane/latest-zv-beta.json";

class UpdateWorld {
public:
    explicit UpdateWorld(std::int64_t now_unix, const std::function<void(qvplat::sim::Machine&)>& tweak = {});
    ~UpdateWorld();

    bool ready() const { return stub_.port() > 0; }
    qvtest::HostedStub& stub() { return stub_; }
    const std::filesystem::path& data() const { return data_; }
    std::filesystem::path root() const { return dir_.path; }
    void set_now(std::int64_t unix_s);
    std::int64_t now() const { return now_; }

    // Routes: the feed file and the installer file (each served as a file),
    // with extra route members for the installer ("status", "stall_after").
    void serve(const std::string& feed, const std::filesystem::path& installer = {},
               const std::string& installer_extra = "", const std::string& feed_extra = "");
    // A signed installer of the fake setup (signing tool options) and the
    // feed spec that announces it.
    FeedSpec sign_installer(const std::filesystem::path& out, const std::vector<std::string>& options = {},
                            const std::string& version = "1.2.0", const std::filesystem::path& body = {});

    void configure(qvupdate::Updater& u, std::function<std::optional<std::string>()> probe = {},
                   std::function<void()> quit = {});

private:
    qvtest::TempDir dir_{"qv-update"};
    qvtest::HostedStub stub_{dir_.path};
    std::unique_ptr<qvplat::sim::TempMachine> machine_;
    std::filesystem::path data_;
    std::int64_t now_ = 0;
};

bool wait_until(const std::function<bool()>& pred, int ms = 20000);

}  // namespace qvupdate_test

/*
 * Sets up the surroundings an Updater needs and undoes the global part afterwards. The constructor
 * points a simulated machine at the stub server and pins the clock; a test then signs an
 * installer, serves it with a feed that announces it, and configures its Updater on the data
 * folder.
 */
#include "tests/update/support/update_world.h"

#include <thread>

#include "common/bytes/sha256.h"
#include "platform/system/clock.h"
#include "tests/update/support/installers.h"

namespace qvupdate_test {

UpdateWorld::UpdateWorld(std::int64_t now_unix, const std::function<void(qvplat::sim::Machine&)>& tweak) {
    auto m = trusting_machine();
    m.https_ca_file = stub_.ca_file().string();
    m.https_hosts = {{"updates.quorvane.test", static_cast<std::uint32_t>(stub_.port())}};
    // The tweak runs after the defaults and before the machine is built, so it can override any of
    // them.
    if (tweak) tweak(m);
    machine_ = std::make_unique<qvplat::sim::TempMachine>(m);
    data_ = dir_.path / "data";
    std::filesystem::create_directories(data_);
    set_now(now_unix);
}

// The fake clock is global and would otherwise leak into the next test.
UpdateWorld::~UpdateWorld() { qvplat::set_fake_wall_clock_unix_ms(std::nullopt); }

void UpdateWorld::set_now(std::int64_t unix_s) {
    now_ = unix_s;
    qvplat::set_fake_wall_clock_unix_ms(unix_s * 1000);
}

void UpdateWorld::serve(const std::string& feed, const std::filesystem::path& installer,
                        const std::string& installer_extra, const std::string& feed_extra) {
    // Counts over all worlds in the process, so serving again writes a new feed file and leaves
    // the earlier one unchanged.
    static int n = 0;
    const auto feed_file = dir_.path / ("feed-" + std::to_string(++n) + ".json");
    qvtest::put(feed_file, feed);
    // The extra strings are pasted inside the route's object, so one that is not empty must begin
    // with a comma.
    std::string script = "{\"GET " + std::string(kFeedPath) + "\": {\"body_file\": \"" + feed_file.string() + "\"" +
                         feed_extra + "}";
    if (!installer.empty())
        script += ",\"GET /quorvane/download/Quorvane-Setup.exe\": {\"body_file\": \"" + installer.string() + "\"" +
                  installer_extra + "}";
    stub_.script(script + "}");
}

FeedSpec UpdateWorld::sign_installer(const std::filesystem::path& out, const std::vector<std::string>& options,
                                     const std::string& version, const std::filesystem::path& body) {
    FeedSpec spec;
    spec.version = version;
    // On failure the spec keeps its placeholder hash and size, which will not match any installer
    // made here.
    if (!make_installer(out, options, body)) return spec;
    const std::string bytes = qvtest::get(out);
    spec.sha256 = qv::sha256_hex_own(bytes);
    spec.size = bytes.size();
    return spec;
}

void UpdateWorld::configure(qvupdate::Updater& u, std::function<std::optional<std::string>()> probe,
                            std::function<void()> quit) {
    qvupdate::UpdaterSettings s;
    s.data_folder = data_;
    s.safety_probe = std::move(probe);
    s.quit_hook = std::move(quit);
    u.configure(std::move(s));
}

bool wait_until(const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition met during the final sleep still counts and
    // pred runs at least once even with ms at 0.
    return pred();
}

}  // namespace qvupdate_test

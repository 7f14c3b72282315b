/*
 * Lists, measures and adjusts the sound sessions of running programs for one-shot commands. A
 * command opens the device enumerator, gathers plain ToolEndpoint records through the platform
 * calls and hands them to a function that builds the whole answer as text, which put() then
 * writes. The formatting functions touch no device. The volume pass reaches the system only
 * through the callbacks in VolumeOps. Program names are cut from the session identifiers, not
 * asked of the processes.
 */
#include "audio/sound_tools.h"

#include "common/text/printf_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "audio/sound_processes.h"
#include "common/json/json_quote.h"
#include "platform/ascii.h"
#include "platform/audio/sound_capture.h"
#include "platform/process/kernel_objects.h"
#include "platform/process/process.h"

namespace qvaudio {
namespace {


void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushing lets a reader see the first pass of a dump before the pause that follows it.
    std::fflush(stdout);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = qvplat::ascii_lower(c);
    return out;
}

// Settles the values that could not be read: a missing meter gives peak 0.0 and an unreadable
// volume -1.0, so later code needs no platform status.
ToolSession from_platform(const qvplat::SoundSession& s) {
    ToolSession t;
    t.pid = s.pid;
    t.state = s.state;
    t.identifier = s.identifier;
    t.has_control2 = s.has_control2;
    t.has_meter = s.has_meter;
    t.peak = s.has_meter ? s.peak : 0.0;
    t.has_volume = s.has_volume;
    t.volume = s.volume_read_ok ? s.volume : -1.0;
    t.muted = s.muted;
    return t;
}

}  // namespace

void gather_sound_endpoints(std::vector<ToolEndpoint>& out) {
    out.clear();
    std::vector<qvplat::PlaybackEndpoint> eps;
    if (qvplat::playback_endpoints(eps) != qvplat::hr_ok) return;
    for (auto& e : eps) {
        if (e.state != "active") continue;
        ToolEndpoint t;
        t.id = e.id;
        t.name = e.name;
        t.is_default = e.is_default;
        // An endpoint whose sessions cannot be had is passed over on its own;
        // the others are still listed.
        std::vector<qvplat::SoundSession> sessions;
        // The flag keeps "no sessions" apart from "sessions not readable"; the endpoint is added
        // either way, so list positions still follow the active devices.
        t.sessions_ok = qvplat::endpoint_sessions(e.id, sessions) == qvplat::hr_ok;
        if (t.sessions_ok)
            for (auto& s : sessions) t.sessions.push_back(from_platform(s));
        out.push_back(std::move(t));
    }
}

// Merges sessions into programs in first-seen order, keeping the spelling met first. Peak and pid
// are those of the loudest session, and on a tie the earlier one stays. For example, game.exe (pid
// 10, peak 0.1) and Game.exe (pid 12, peak 0.3) become one entry with peak 0.3000, pid 12 and pids
// [10,12].
std::string format_sound_apps(const std::vector<ToolEndpoint>& eps, std::uint32_t own_pid, bool with_pid) {
    struct App {
        std::string name;
        double peak = 0.0;
        std::uint32_t pid = 0;
        std::vector<std::uint32_t> pids;
    };
    std::vector<App> apps;
    for (auto& e : eps) {
        if (!e.sessions_ok) continue;
        for (auto& s : e.sessions) {
            // Pid 0 stands for system sounds, as in format_audio_pass, and own_pid keeps the
            // calling process out of its own list.
            if (!s.has_control2 || s.pid == 0 || s.pid == own_pid || s.state == "expired") continue;
            const double peak = s.has_meter ? s.peak : 0.0;
            const std::string name = session_program_name(s.identifier);
            if (name.empty()) continue;
            auto it = std::find_if(apps.begin(), apps.end(), [&](const App& a) { return qvplat::ascii_iequal(a.name, name); });
            if (it == apps.end()) {
                apps.push_back({name, peak, s.pid, {s.pid}});
                continue;
            }
            if (peak > it->peak) {
                it->peak = peak;
                it->pid = s.pid;
            }
            if (it->pids.size() < 8 && std::find(it->pids.begin(), it->pids.end(), s.pid) == it->pids.end())
                it->pids.push_back(s.pid);
        }
    }
    std::string out = "[";
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const App& a = apps[i];
        const char* sep = i ? "," : "";
        const std::string exe = qv::json_escape_drop_ctl(a.name);
        if (!with_pid) {
            out += qv::printf_text("%s{\"exe\":\"%s\",\"peak\":%.4f}", sep, exe.c_str(), a.peak);
            continue;
        }
        out += qv::printf_text("%s{\"exe\":\"%s\",\"peak\":%.4f,\"pid\":%lu,\"pids\":[", sep, exe.c_str(), a.peak,
                   static_cast<unsigned long>(a.pid));
        for (std::size_t k = 0; k < a.pids.size(); ++k)
            out += qv::printf_text("%s%lu", k ? "," : "", static_cast<unsigned long>(a.pids[k]));
        out += "]}";
    }
    out += "]\n";
    return out;
}

std::string format_audio_pass(const std::vector<ToolEndpoint>& eps, int pass) {
    std::string out = qv::printf_text("=== pass %d ===\n", pass);
    unsigned index = 0;
    for (auto& e : eps) {
        // The number goes up for devices without readable sessions too, so it stays the position
        // in `eps`.
        out += qv::printf_text("device %u%s: %s\n", index++, e.is_default ? " [DEFAULT]" : "", e.name.empty() ? "?" : e.name.c_str());
        if (!e.sessions_ok) continue;
        for (auto& s : e.sessions) {
            if (!s.has_control2) continue;
            std::string name;
            if (s.pid == 0) {
                name = "(system sounds)";
            } else {
                name = session_program_name(s.identifier);
                if (name.empty()) name = "?";
                if (name.size() > 259) name.resize(259);
                const auto cut = name.find_last_of('\\');
                if (cut != std::string::npos) name = name.substr(cut + 1);
            }
            const char* word = s.state == "active" ? "ACTIVE" : s.state == "inactive" ? "inactive" : "expired";
            // A peak of -1.0 marks a session without a meter, as distinct from a silent one at
            // 0.0.
            out += qv::printf_text("   pid %6lu  %-8s peak %.4f  %s\n", static_cast<unsigned long>(s.pid), word,
                       s.has_meter ? s.peak : -1.0, name.c_str());
        }
    }
    return out;
}

double peak_db(double peak) {
    // The negated test sends NaN to -120 as well; a peak of 0.5 gives about -6.0.
    if (!(peak > 0.000001)) return -120.0;
    return std::max(-120.0, 20.0 * std::log10(peak));
}

// Takes the highest peak over all samples, since a single meter reading can fall into a quiet
// moment. Sessions are split into the music program and the others, an unnamed session counting as
// other. The overall level also takes in the master meter, so it can exceed both parts, and all_ok
// tells whether at least one master reading succeeded.
std::string format_local_levels(const std::vector<LevelSample>& samples, std::string_view music) {
    double master = 0.0, other = 0.0, music_peak = 0.0;
    bool music_open = false, music_elsewhere = false, all_ok = false;
    std::map<std::string, std::set<std::size_t>> endpoints_of;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const LevelSample& smp = samples[k];
        if (smp.master_ok) {
            all_ok = true;
            master = std::max(master, smp.master);
        }
        for (std::size_t i = 0; i < smp.endpoints.size() && i < 16; ++i) {
            const ToolEndpoint& e = smp.endpoints[i];
            if (!e.sessions_ok) continue;
            for (std::size_t j = 0; j < e.sessions.size() && j < 64; ++j) {
                const ToolSession& s = e.sessions[j];
                if (!s.has_control2 || s.state == "expired" || !s.has_meter) continue;
                const std::string name = session_program_name(s.identifier);
                if (!music.empty() && !name.empty() && qvplat::ascii_iequal(name, music)) {
                    // An unexpired session with a meter is enough, even at peak 0, so an open but
                    // silent program counts.
                    music_open = true;
                    if (!e.is_default) music_elsewhere = true;
                    music_peak = std::max(music_peak, s.peak);
                } else if (!qvplat::ascii_iequal(name, "Quorvane.exe")) {
                    other = std::max(other, s.peak);
                    // A set of positions, so the same session seen in six samples counts as one
                    // endpoint. This relies on the devices keeping their order between samples.
                    if (!name.empty()) endpoints_of[name].insert(i);
                }
            }
        }
    }
    const double all = std::max({music_peak, other, master});
    bool many = false;
    // virt_mixer needs both signs: the music program on a non-default endpoint, and another
    // program with sessions on at least three, such as positions 0, 1 and 3.
    for (auto& [name, set] : endpoints_of) many = many || set.size() >= 3;
    return qv::printf_text("{\"all_db\":%.1f,\"other_db\":%.1f,\"music_db\":%.1f,\"music_open\":%d,\"all_ok\":%d,\"virt_mixer\":%d}\n",
               peak_db(all), peak_db(other), peak_db(music_peak), music_open ? 1 : 0, all_ok ? 1 : 0,
               music_elsewhere && many ? 1 : 0);
}

double tool_volume(double v) { return (v > 0.0 && v <= 1.0) ? v : 1.0; }

// Sets the volume and clears the mute of sessions whose program name contains `text`, ASCII case
// ignored; an empty text is contained in every name. A failed call shows as FAILED in the
// session's line, but the session still counts as handled, so the result is 0.
int app_volume_pass(const std::vector<ToolEndpoint>& eps, std::string_view text, double volume,
                    const VolumeOps& ops, std::string& out) {
    const std::string want = lower(text);
    int handled = 0;
    for (auto& e : eps) {
        if (!e.sessions_ok) continue;
        for (auto& s : e.sessions) {
            if (!s.has_control2 || s.pid == 0) continue;
            const std::string name = session_program_name(s.identifier);
            if (lower(name).find(want) == std::string::npos) continue;
            if (!s.has_volume) continue;
            const double old_volume = s.volume;
            const bool old_muted = s.muted;
            // Both calls are made before their results are combined, so a failed volume change
            // does not keep the mute from being cleared.
            const bool set_ok = ops.set_volume(s.pid, volume);
            const bool mute_ok = ops.set_mute(s.pid, false);
            const ToolSession now = ops.reread(s.pid, s);
            out += qv::printf_text("%s pid %lu: mixer volume %.0f%%%s -> %.0f%%%s (%s), peak now %.4f\n", name.c_str(),
                       static_cast<unsigned long>(s.pid), old_volume * 100.0, old_muted ? " MUTED" : "",
                       now.volume * 100.0, now.muted ? " MUTED" : "", set_ok && mute_ok ? "ok" : "FAILED",
                       now.has_meter ? now.peak : -1.0);
            // The margin below 1.0 takes in a level stored just under full, such as 0.999, which
            // the line above prints as 100%.
            if (old_volume >= 0.99 && !old_muted)
                out += "  note: the mixer was already at 100% - a quiet level comes from the game's own volume setting\n";
            ++handled;
        }
    }
    if (handled) return 0;
    out += qv::printf_text("no audio session found for '%s' (is it running and has it played a sound yet?)\n", std::string(text).c_str());
    return 4;
}

int print_sound_apps(bool with_pid) {
    if (qvplat::open_device_enumerator() != qvplat::hr_ok) return 3;
    std::vector<ToolEndpoint> eps;
    gather_sound_endpoints(eps);
    put(format_sound_apps(eps, qvplat::current_process_id(), with_pid));
    return 0;
}

int print_audio_sessions() {
    if (qvplat::open_device_enumerator() != qvplat::hr_ok) return 3;
    for (int pass = 1; pass <= 2; ++pass) {
        // Gathered anew for each pass, as the records hold the meter values of one moment; the two
        // passes show what changed in the second between.
        std::vector<ToolEndpoint> eps;
        gather_sound_endpoints(eps);
        put(format_audio_pass(eps, pass));
        if (pass == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    return 0;
}

int local_levels(std::string_view music) {
    {
        qvplat::KernelHandle ev;
        // Any answer but file_not_found is taken to mean that the event exists, even if it could
        // not be opened. The test comes before the enumerator, so a paused answer needs no sound
        // device, and the block ends the handle's life before the sampling.
        const qvplat::Err e = qvplat::open_event("Local\\QuorvaneSenderStop", qvplat::kaccess::synchronize, ev);
        if (e != qvplat::Err::file_not_found) {
            put("{\"paused\":\"sending\"}\n");
            return 0;
        }
    }
    if (qvplat::open_device_enumerator() != qvplat::hr_ok) return 3;
    // Looked up once, so all six samples read the same endpoint; an empty id leaves master_ok
    // false.
    const std::string master_id = qvplat::default_playback_endpoint("console");
    std::vector<LevelSample> samples;
    for (int k = 0; k < 6; ++k) {
        if (k) std::this_thread::sleep_for(std::chrono::milliseconds(45));
        LevelSample smp;
        if (!master_id.empty()) smp.master_ok = qvplat::endpoint_peak(master_id, smp.master) == qvplat::hr_ok;
        gather_sound_endpoints(smp.endpoints);
        samples.push_back(std::move(smp));
    }
    put(format_local_levels(samples, music));
    return 0;
}

int set_app_volume(std::string_view text, double volume) {
    if (qvplat::open_device_enumerator() != qvplat::hr_ok) return 3;
    std::vector<ToolEndpoint> eps;
    gather_sound_endpoints(eps);
    VolumeOps ops;
    ops.set_volume = [](std::uint32_t pid, double v) { return qvplat::set_session_volume(pid, v) == qvplat::hr_ok; };
    ops.set_mute = [](std::uint32_t pid, bool m) { return qvplat::set_session_mute(pid, m) == qvplat::hr_ok; };
    // Reads the sessions again, since `before` dates from ahead of the change, and takes the first
    // one with this pid. If there is none or the read fails, the volume stays -1.0, so the old
    // value is not reported as the new one.
    ops.reread = [](std::uint32_t pid, const ToolSession& before) {
        std::vector<qvplat::SoundSession> now;
        ToolSession t = before;
        t.volume = -1.0;
        if (qvplat::sound_sessions(now) == qvplat::hr_ok)
            for (auto& s : now)
                if (s.pid == pid) {
                    t = from_platform(s);
                    break;
                }
        return t;
    };
    std::string out;
    const int rc = app_volume_pass(eps, text, tool_volume(volume), ops, out);
    put(out);
    return rc;
}

}  // namespace qvaudio

/*
 * Builds a JSON text from the shared sender state and replaces the status file with it.
 * build_status_text works under the status mutex and sheds or shortens members when the text would
 * pass its size limit. StatusFileWriter then adds the identity tail and swaps the file in through
 * a temporary one. In mode 1, a text that differs just in volatile values leads to a touch of the
 * file instead of a rewrite. The free functions at the end share one writer and one set of sources
 * for the process.
 */
#include "sender/status/status_file.h"

#include <atomic>
#include <cstdio>

#include "audio/voice_check_report.h"
#include "common/files/data_folder.h"
#include "common/json/json_quote.h"
#include "common/time.h"
#include "link/policy.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "sender/status/shared_records.h"
#include "sender/status/status_texts.h"

namespace qvsend {
namespace {

std::string fmt(const char* f, double v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string num(std::int64_t v) { return std::to_string(v); }

// Appends a member before the closing "}\n" of text.
void insert_member(std::string& text, const std::string& member) {
    // A text without that ending stays unchanged. Each call inserts at the end of the object, so
    // members appear in the order of the calls.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "}\n") == 0) text.insert(text.size() - 2, member);
}

}  // namespace

StatusSources StatusSources::real(std::string inst) {
    StatusSources s;
    s.tick_ms = [] { return qvplat::tick_count_ms(); };
    s.utc_ms_1601 = [] { return qv::filetime_ms(); };
    s.roles_missing = [] { return std::string("[]"); };
    s.desktop_mode_fields = [](bool flag) { return desktop_mode_text(flag, ""); };
    s.inst = std::move(inst);
    s.session_id = current_session_id();
    return s;
}

std::string desktop_mode_text(bool desktop_mode, const std::string& mixer) {
    // The mixer name is written in desktop mode alone; otherwise the member is present but empty.
    return std::string(",\"desktop_mode\":\"") + (desktop_mode ? "exclude-mixer" : "exclude-music") +
           "\",\"desktop_mixer\":\"" + (desktop_mode ? qv::json_escape_drop_ctl(mixer) : std::string()) + "\"";
}

std::string build_status_text(SenderState& st, double now, const StatusSources& src, bool& retry_mark) {
    // Held until the text is complete, including the calls into src. Those callbacks must not lock
    // status_mu themselves, as a std::mutex can't be taken twice by one thread.
    std::lock_guard<std::mutex> lock(st.status_mu);
    const RxAnswers& rx = st.rx;
    const bool fresh = answers_fresh(rx, now);
    // The head's texts, escaped; `cap` bounds each escaped text (every byte
    // escapes to at most two) when the whole would not fit otherwise.
    const auto head_for = [&](std::size_t cap) {
        // Cutting to half the cap before escaping keeps the result within the cap: 512 allows 256
        // source bytes, which escape to at most 512.
        const auto text = [cap](const std::string& t) { return qv::json_escape_drop_ctl(cut_utf8(t, cap / 2)); };
        return "{\"updated_ms\":" + std::to_string(src.tick_ms()) +
               ",\"updated_utc_ms\":" + std::to_string(src.utc_ms_1601()) +
               ",\"sending\":" + (st.sending ? "1" : "0") +
               ",\"line1\":\"" + text("THIS PC \u2192 " + st.line1) +
               "\",\"state1\":\"" + st.state1 +
               "\",\"line2\":\"" + text("LIVE PC \u2192 " + st.line2) +
               "\",\"state2\":\"" + st.state2 +
               "\",\"fps\":" + fmt("%.0f", rx.fps) +
               ",\"game_db\":" + fmt("%.1f", st.game_db.load()) +
               ",\"gain_db\":" + fmt("%.1f", st.gain_db.load()) +
               ",\"auto_level\":" + (st.auto_level_on.load() ? "1" : "0") +
               ",\"game_exe\":\"" + text(st.game_exe) +
               "\",\"sound_ok\":" + num(st.sound_ok.load()) +
               ",\"brb\":" + (st.brb.load() ? "1" : "0") +
               ",\"hold\":" + (st.hold.load() ? "1" : "0") +
               ",\"camera_sending\":" + (st.camera_sending.load() ? "1" : "0") +
               ",\"mic_sending\":" + (st.mic_sending.load() ? "1" : "0") +
               ",\"dest_err\":\"" + text(fresh ? rx.dest_err : std::string()) + "\"";
    };
    std::string head = head_for(std::string::npos);

    // The members after the head, each kept apart so the optional ones can be
    // shed when the whole would not fit.
    std::string plats = ",\"plats\":" + (fresh ? rx.plats : std::string("[]"));
    std::string middle = ",\"roles_missing\":" + src.roles_missing();
    // Read from the sound capture now, so every write carries the current
    // values, also those during the start-up's waits.
    const ExclusionValues ex = src.exclusions();
    middle += ",\"exclude_state\":" + num(ex.state) + ",\"exclude_pid\":" + num(ex.pid) + ",\"exclude_session\":\"" +
              ex.session + "\",\"exclude_ack_gen\":" + num(ex.ack_gen) + ",\"exclude_music\":" + (ex.music ? "1" : "0") +
              ",\"music_ack_gen\":" + num(ex.music_ack_gen) + src.desktop_mode_fields(st.desktop_mode.load());
    middle += std::string(",\"stop_requested\":") + (st.stop_requested.load() ? "1" : "0");
    if (st.camera_off_reason == 9) middle += ",\"camera_note\":\"not_yet\"";
    if (rx.ctl_link != 0)
        middle += ",\"ctl_link\":" + num(rx.ctl_link) + ",\"link_note\":\"" +
                  qv::json_escape_drop_ctl(qvlink::link_outcome_text(rx.ctl_link)) + "\"";
    // Read once, so that the level and the voice check below are shown or left out together.
    const double mic_db = st.mic_db.load();
    // The levels start at -999, meaning none measured, so a value at or below -500 leaves its
    // member out.
    if (st.chat_db.load() > -500) middle += fmt(",\"chat_db\":%.1f", st.chat_db.load());
    if (st.music_db.load() > -500) middle += fmt(",\"music_db\":%.1f", st.music_db.load());
    if (mic_db > -500) middle += fmt(",\"mic_db\":%.1f", mic_db);
    if (st.mic_mix.load())
        middle += ",\"mic_mix\":1,\"mic_muted\":" + num(st.mic_muted.load()) + fmt(",\"mic_vol_db\":%.1f", st.mic_vol_db.load());
    if (st.game_lv_db.load() > -500) middle += fmt(",\"game_lv_db\":%.1f", st.game_lv_db.load());
    if (mic_db > -500)
        middle += qvaudio::voice_check_status_text({st.voice_dup.load(), st.voice_dup_lag_ms.load(), st.voice_dup_corr.load(),
                                                    st.voice_dup_strong.load(), st.voice_dup_out_ms.load()});
    // An empty or oversized object becomes null, which keeps the brb_link member valid JSON.
    const bool brb_ok = !rx.brb.empty() && rx.brb.size() <= status_brb_max;
    const std::string brb_head = std::string(",\"brb_link\":{\"connected\":") +
                                 (fresh && rx.ctl_link >= 3 ? "true" : "false") + ",\"last\":";
    std::string brb = brb_head + (brb_ok ? rx.brb : std::string("null")) + "}";
    std::string levels = fresh ? rx.levels : std::string();
    std::string test_why;
    // A test's reason stays for 30 seconds: one set at 100 s is last shown just before 130 s.
    if (!rx.test_why.empty() && now - rx.test_why_time < 30.0)
        test_why = ",\"test_why\":\"" + qv::json_escape_drop_ctl(rx.test_why) + "\",\"test_why_id\":" + num(rx.test_why_id);
    std::string after;
    after += ",\"stall_n\":" + num(st.stall_n.load()) + ",\"stall_max_ms\":" + num(st.stall_max_ms.load());
    if (st.sound_underruns.load() > 0) after += ",\"sound_underruns\":" + num(st.sound_underruns.load());
    after += std::string(",\"test_running\":") + (now < rx.fast_until ? "1" : "0");
    after += st.stats_fragment;
    const bool stopping = st.stop.load() || st.stop_requested.load();
    // Outside a running cast an empty layout is reported, which card_layout_text writes as "0".
    const bool cast_layout = st.sending && !st.reconnecting && !st.retry.load() && !stopping;
    const std::string ro = "\"_status_ro\":\"" + card_layout_text(cast_layout ? st.cast_layout : CardLayout{}) + "\",";
    // Handed back to the caller, because the retry member belongs to the tail that write appends
    // later.
    retry_mark = st.retry.load();

    // Room for the identity tail: inst (32), seq (20), retry, lk, sess.
    const std::size_t tail = 32 + 110;
    auto total = [&] {
        // The final 2 stands for the closing "}\n".
        return ro.size() + head.size() + plats.size() + middle.size() + brb.size() + levels.size() + test_why.size() +
               after.size() + 2;
    };
    // Shed what matters least first, counting every member as escaped.
    const auto over = [&] { return total() + tail > status_file_max; };
    // Each step measures again, so a member is given up only while the text is still too long.
    if (over()) levels.clear();
    if (over()) plats = ",\"plats\":[]";
    if (over()) test_why.clear();
    if (over()) brb = brb_head + "null}";
    // The head's texts shrink in turn to 512, 128 and 0 escaped bytes each; its numbers and flags
    // remain.
    for (std::size_t cap : {512u, 128u, 0u})
        if (over()) head = head_for(cap);
    std::string text = head + "}\n";
    insert_member(text, plats);
    insert_member(text, middle + brb);
    insert_member(text, levels);
    insert_member(text, test_why + after);
    // Placed right after the opening brace as the first member, which is why ro ends with a comma.
    text.insert(1, ro);
    return text;
}

// Drops the numbers but keeps the keys, so a member that appears or vanishes still counts as a
// change. For example, "fps":60,"brb":1 becomes "fps":,"brb":1.
std::string strip_volatile_values(const std::string& text) {
    static const char* keys[] = {"\"updated_ms\":", "\"updated_utc_ms\":", "\"seq\":", "\"game_db\":",
                                 "\"gain_db\":",    "\"chat_db\":",        "\"music_db\":", "\"mic_db\":",
                                 "\"fps\":",        "\"game_lv_db\":"};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const char* k : keys) {
            const std::size_t n = std::char_traits<char>::length(k);
            // The keys include their opening quote and colon, so a longer name with the same
            // ending doesn't match. Near the end of the text compare uses the shorter rest, which
            // can't equal the key.
            if (text.compare(i, n, k) == 0) {
                out.append(text, i, n);
                i += n;
                while (i < text.size() && (text[i] == '-' || text[i] == '.' || (text[i] >= '0' && text[i] <= '9'))) ++i;
                matched = true;
                break;
            }
        }
        if (!matched) out.push_back(text[i++]);
    }
    return out;
}

std::filesystem::path unique_tmp_name(const std::filesystem::path& path, std::uint32_t pid) {
    // The process id keeps processes apart and the atomic counter keeps calls within one process
    // apart, so concurrent writers don't share a temporary file.
    static std::atomic<std::uint64_t> counter{0};
    return std::filesystem::path(path.string() + "." + std::to_string(pid) + "." + std::to_string(++counter) + ".tmp");
}

StatusFileWriter::StatusFileWriter(std::filesystem::path folder) : path_(std::move(folder) / "sender-status.json") {}

std::uint64_t StatusFileWriter::writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
}

bool StatusFileWriter::write(SenderState& st, int mode, double now, const StatusSources& src) {
    bool retry_mark = false;
    // Built before mu_ is taken: this call locks and releases status_mu, and the two locks must
    // not be nested.
    std::string text = build_status_text(st, now, src, retry_mark);
    std::lock_guard<std::mutex> lock(mu_);
    // count_ rises after a successful replacement, so a failed write leaves no hole in the
    // sequence and the next attempt uses the same number.
    std::string tail = ",\"inst\":\"" + src.inst + "\",\"seq\":" + std::to_string(count_ + 1) +
                       ",\"retry\":" + (retry_mark ? "1" : "0");
    if (st.lease_held.load()) tail += ",\"lk\":1";
    if (src.session_id >= 0) tail += ",\"sess\":" + std::to_string(src.session_id);
    insert_member(text, tail);
    const std::string stripped = strip_volatile_values(text);
    // Other modes write even an unchanged text. Here the touch renews the file without raising
    // seq.
    if (mode == 1 && stripped == last_stripped_) return qv::touch_file_if_same(path_, touch_time_, identity_);

    const bool mark = text.find(",\"retry\":1") != std::string::npos;
    // The temporary file lies in the same folder as the target, so the move at the end is a rename
    // and readers don't meet a half-written status file.
    const std::filesystem::path tmp = unique_tmp_name(path_, qvplat::current_process_id());
    qvplat::File f;
    bool created = qvplat::open_file(tmp, {qvplat::file_access::write | qvplat::file_access::attributes,
                                           qvplat::file_share::none, qvplat::Disposition::create_new,
                                           qvplat::open_flag::none},
                                     f) == qvplat::Err::ok;
    bool ok = false;
    qv::FileIdentity id;
    if (created) {
        std::size_t written = 0;
        // A short write counts as a failure, so a truncated text doesn't replace the previous
        // file.
        ok = f.write(text, written) == qvplat::Err::ok && written == text.size();
        // Taken through the open handle, before the move; later touches pass it on to check that
        // the file is still the one written here.
        id = qv::file_identity(f);
        // The file was opened without sharing, so the handle has to be closed before the move.
        f.close();
        if (ok) ok = qvplat::move_file(tmp, path_, qvplat::move_flag::replace_existing) == qvplat::Err::ok;
    }
    if (ok) {
        // Updated on success alone. After a failure the old text stays on record, so the next mode
        // 1 call sees the difference and tries again.
        last_stripped_ = stripped;
        ++count_;
        last_retry_ = mark;
        identity_ = id;
        return true;
    }
    // Removes the leftover, as the next attempt uses a new name and wouldn't overwrite it.
    if (created) qvplat::delete_file(tmp);
    // When the file on disk already says retry and the new text does too, renewing the old file
    // still conveys the right state, though its other values are older.
    if (mode == 1 && mark && count_ > 0 && last_retry_) return qv::touch_file_if_same(path_, touch_time_, identity_);
    return false;
}

namespace {

struct ProcessStatusFile {
    StatusFileWriter writer{qv::data_folder()};
    StatusSources sources = StatusSources::real("");
};

ProcessStatusFile& process_status_file() {
    // Built on first use, which C++ guards against concurrent callers. Sharing one writer keeps
    // seq and the unchanged-text check common to all callers.
    static ProcessStatusFile f;
    return f;
}

}  // namespace

// Sets inst without a lock, so it must run before another thread writes the status.
void init_status_file(const std::string& inst) { process_status_file().sources.inst = inst; }

StatusSources& sender_status_sources() { return process_status_file().sources; }

bool write_sender_status(int mode) {
    ProcessStatusFile& f = process_status_file();
    return f.writer.write(sender_state(), mode, qv::now_seconds(), f.sources);
}

void status_refresh() {
    // The texts come first, so that the write below already carries them.
    update_status_texts(sender_state(), qv::now_seconds());
    write_sender_status(1);
}

}  // namespace qvsend

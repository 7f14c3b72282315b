// quorvane-peer: the Streaming-PC stand-in as a program.
//
//   quorvane-peer [--listen ADDR[:PORT]] [--offer v2|v3|v4]
//                 [--require-v4] [--corrupt-ok-mac] [--corrupt-upgrade-mac]
//                 [--silent] [--silent-after-auth2]
//                 [--corrupt-reply N] [--replay-reply N] [--skip-reply N]
//                 [--pair] [--pair-code CODE] [--no-pairing] [--name NAME] [--media-port N]
//                 [--pair-busy] [--pair-closed] [--pair-close-at N] [--pair-wrong-proof-at N]
//                 [--pair-silent] [--pair-silent-done] [--pair-bad-fin] [--pair-done-port N]
//                 [--status-script FILE]
//                 [--edit] [--edit-scene FILE] [--edit-knob KNOB:TYPE]...
//                 [--brbslate-v N] [--brbslate-refuse] [--golive-refuse WHY]
//                 [--brbpic-max BYTES] [--brbpic-upper] [--brbpic-refuse WHY]
//                 [--dest-inactive] [--soundcheck DIR]
//                 [--checks] [--media-live FILE] [--check-code TYPE:CODE] [--check-silent TYPE]
//                 [--check-render-after-ms N]
//                 [--telemetry-epoch N] [--telemetry-refuse WHY] [--telemetry-storage-fails]
//                 [--diag KNOB] [--diag-log-text TEXT]
//   quorvane-peer --media PORT ...   the media receiver (peer/media/media_receiver.h)
//
// The pairing secrets it accepts come from the environment variable
// QUORVANE_PEER_SECRETS (64 hex digits each, separated by commas or spaces),
// never from the command line, which any local process can read. The
// variable's text is wiped in place once read.
//
// Prints "listening <port>" once it listens, serves until its standard input
// ends, then prints one line per connection:
//   conn <n> version <v> result <result> requests <count>
// Requests of type "echo" are answered {"t":"echo","seq":<their seq>};
// "mute" requests get no answer; "media.check" requests are opened as a
// payload sealed with media_crypt under the session's destination key and
// the number of the frame that carried them, and answered
// {"t":"media.ok","plain":"..."} or {"t":"media.bad"}; others
// {"t":"ack","of":"<type>"}.
//
// Pairing (--pair, or --pair-code to choose the code): the hello offers
// pairing and the peer prints "pair-code <code>" for each code it shows (a
// failed attempt replaces it), "pair-attempt <result> proofs <n> opens <n>"
// after each attempt and "paired <pairing id>" when a pairing completed; it
// then accepts link sessions for that pairing. --pair-* knobs make it answer
// busy, closed, close during the exchanges, send a wrong proof, go silent,
// or spoil p2.done.
//
// Status (--status-script FILE): every "status" request is answered with the
// first line of FILE, read afresh each time, so a test steers the answers by
// rewriting it; a missing or empty file answers {"t":"status"} and the line
// "silent" answers nothing. Each "status" and "card.sync.ack" request is
// printed at once as "got <request>".
//
// Waiting screen: "brbslate.set" is printed as "brbslate-got <request>" and
// answered {"t":"brbslate.ack","ok":1,"v":<N, default 3>,"pic":""}, or with
// "ok":0 under --brbslate-refuse. "pic" is the hash of the picture held.
//
// Waiting-screen picture: brbpic.begin, the chunks and brbpic.end are
// reassembled and the picture kept when its SHA-256 is the announced one
// (peer/brbpic_responder.h); "brbpic-held <hash> bytes <n> chunks <n>" is
// printed then, "brbpic-cleared" on brbpic.clear. --brbpic-max lowers the
// size it takes (why "size"), --brbpic-upper answers the end with the hash in
// upper case, --brbpic-refuse refuses begin and clear with that why.
//
// Go live: "golive" and "endlive" are printed as "golive-got <request>" and
// answered {"t":"req.ok"} (the scene model's state becomes "live" or "idle"),
// or {"t":"req.refused","why":WHY} under --golive-refuse (WHY "-": no why).
//
// Destinations: "dest.set" opens its blob with the session's key and the
// frame number it came in, keeps the list and prints "dest-set <SHA-256 of the
// list as received> count <n>" (never the list, which holds stream keys);
// "dest.get" answers the kept list in its summary form (no keys), or
// {"t":"dest","list":[],"inactive":1} under --dest-inactive.
//
// Checks (--checks, or any --check-* or --media-live option): the check.*
// family of peer/check_responder.h, each request printed at once as
// "check-got <request>"; --media-live names the live state file of the media
// stand-in (quorvane-peer --media ... --live FILE) that the Stream Test's
// transport reading is measured from.
//
// Usage data (peer/telemetry_responder.h): telemetry.* requests are printed
// as "telemetry-got <request>" and answered by the responder; --telemetry-refuse
// answers id and forget with ok 0 and that why, --telemetry-storage-fails
// keeps the ID on forget. --telemetry-epoch N (or the line "telemetry-epoch N"
// on standard input) turns sharing on: status answers without the member
// carry "telemetry_epoch":N, and --telemetry-epoch alone answers status
// requests ({"t":"status"}) even without a status script.
//
// Diagnostic report (peer/diag_responder.h): diag.collect is printed as
// "diag-got <request>" and answered with a small good archive in chunks;
// --diag KNOB answers one of the bad ways instead (or silence, or refusal),
// --diag-log-text TEXT adds TEXT to the archive's receiver log. While running,
// the line "diag KNOB" ("diag" alone: the good answer) changes the answer and
// "diag-log-text TEXT" adds TEXT and a line feed to the log.
//
// Edit (--edit, or --edit-scene FILE for a seed other than the built-in
// scenes): every edit.* request is answered from the scene model of
// peer/edit_scene.h and printed at once as "edit-got <request>" with any key
// value blanked. A knob of peer/edit_responder.h is armed for the next request
// of a type by --edit-knob KNOB:TYPE, or while running by the line
// "edit-knob KNOB TYPE" on standard input (answered "edit-armed KNOB TYPE").
//
// Sound check (--soundcheck DIR, shared with "--media ... --soundcheck DIR"):
// edit.soundcheck.health and edit.soundcheck are answered by
// peer/soundcheck_responder.h and printed as "soundcheck-got <tick> <request>"
// (<tick>: the shared tick count in ms as it is taken up, so a test that
// fails can show which answer came late). The
// line "soundcheck-not-allowed 1" (or 0) on standard input makes it refuse the
// check as while live (or allow it again), "soundcheck-grant" changes its
// grant; each is answered "soundcheck-ok".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "link/ask.h"
#include "link/crypto.h"
#include "link/protocol_constants.h"
#include "link/session.h"
#include "common/bytes/sha256.h"
#include "peer/brbpic_responder.h"
#include "peer/check_responder.h"
#include "peer/diag_responder.h"
#include "peer/edit_responder.h"
#include "remote/dest_store.h"
#include "peer/media/media_receiver.h"
#include "peer/peer.h"
#include "peer/soundcheck_responder.h"
#include "peer/telemetry_responder.h"
#include "platform/system/clock.h"

namespace {

int usage(const std::string& why) {
    std::fprintf(stderr, "quorvane-peer: %s\n", why.c_str());
    return 2;
}

bool parse_count(const char* text, std::uint64_t& out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') return false;
    out = v;
    return true;
}

constexpr const char* secrets_env = "QUORVANE_PEER_SECRETS";

// Adds the secrets listed in QUORVANE_PEER_SECRETS to the peer and wipes the
// variable's text in place. -1 when an item is not 64 hex digits, else the
// number of secrets added.
int take_env_secrets(qvpeer::Peer& peer) {
    char* env = std::getenv(secrets_env);
    if (env == nullptr) return 0;
    std::string text = env;
    for (char* p = env; *p != '\0'; ++p) *p = '\0';
    int added = 0;
    std::size_t pos = 0;
    while (added >= 0) {
        pos = text.find_first_not_of(", \t\n", pos);
        if (pos == std::string::npos) break;
        const std::size_t end = std::min(text.find_first_of(", \t\n", pos), text.size());
        std::uint8_t secret[32];
        if (qv::hex_to_bytes(std::string_view(text).substr(pos, end - pos), secret, 32)) {
            peer.add_pairing(secret);
            ++added;
        } else {
            added = -1;
        }
        qvlink::wipe(secret, sizeof secret);
        pos = end;
    }
    qvlink::wipe(text.data(), text.size());
    return added;
}

std::mutex out_mu;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Opens a media.check payload with the key and frame number of its session.
std::optional<std::string> media_check(const std::string& request, const qvlink::Sess& s) {
    const std::string d_hex = qv::json_field_str_full(request, "d");
    const std::string tag_hex = qv::json_field_str(request, "tag");
    std::string ct(d_hex.size() / 2, '\0');
    std::uint8_t t[16];
    std::uint8_t k[32];
    if (!qv::hex_to_bytes(d_hex, ct.data(), ct.size()) || !qv::hex_to_bytes(tag_hex, t, 16) ||
        !qvlink::hmac_label(s.key, qvlink::proto::label_dest, k)) {
        return std::string("{\"t\":\"media.bad\"}");
    }
    std::string plain(ct.size(), '\0');
    const bool ok = qvlink::media_crypt(k, qvlink::proto::role_sender, s.recv_counter,
                                        reinterpret_cast<const std::uint8_t*>(ct.data()), ct.size(),
                                        reinterpret_cast<std::uint8_t*>(plain.data()), t, true);
    qvlink::wipe(k, sizeof k);
    if (!ok) return std::string("{\"t\":\"media.bad\"}");
    return "{\"t\":\"media.ok\",\"plain\":\"" + qv::json_escape(plain) + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--media") return qvpeer::media_main(argc, argv);
    qvpeer::LinkKnobs knobs;
    std::string addr = "127.0.0.1";
    std::uint16_t port = 0;
    qvpeer::Peer peer;
    bool pairing = false, no_pairing = false;
    std::string name = "STUDIO-PC";
    int media_port = 9010;
    qvpeer::PairKnobs pk;
    std::string status_script;
    bool edit = false;
    std::uint64_t slate_v = 3;
    bool slate_refuse = false;
    qvpeer::BrbPicKnobs pic_knobs;
    std::optional<std::string> golive_refuse;
    bool dest_inactive = false;
    std::string edit_scene;
    std::string soundcheck_dir;
    std::vector<std::pair<std::string, std::string>> edit_knobs;
    bool checks = false;
    qvpeer::CheckKnobs check_knobs = qvpeer::default_check_knobs();
    std::uint64_t telemetry_epoch = 0;
    qvpeer::TelemetryKnobs telemetry_knobs;
    qvpeer::DiagResponder diag;
    const int secrets = take_env_secrets(peer);
    if (secrets < 0) return usage(std::string(secrets_env) + " needs 64 hex digits per secret");

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--secret") {
            return usage(std::string("pairing secrets are read from ") + secrets_env + ", not from the command line");
        } else if (a == "--listen") {
            const char* v = value();
            if (v == nullptr) return usage("--listen needs ADDR[:PORT]");
            std::string s = v;
            const std::size_t colon = s.find(':');
            addr = s.substr(0, colon);
            if (colon != std::string::npos) {
                std::uint64_t p = 0;
                if (!parse_count(s.c_str() + colon + 1, p) || p > 65535) return usage("bad port");
                port = static_cast<std::uint16_t>(p);
            }
        } else if (a == "--offer") {
            const char* v = value();
            const std::string o = v != nullptr ? v : "";
            if (o == "v2") {
                knobs.offer_v3 = false;
                knobs.offer_v4 = false;
            } else if (o == "v3") {
                knobs.offer_v3 = true;
                knobs.offer_v4 = false;
            } else if (o == "v4") {
                knobs.offer_v3 = true;
                knobs.offer_v4 = true;
            } else {
                return usage("--offer takes v2, v3 or v4");
            }
        } else if (a == "--require-v4") {
            knobs.require_v4 = true;
        } else if (a == "--corrupt-ok-mac") {
            knobs.corrupt_ok_mac = true;
        } else if (a == "--corrupt-upgrade-mac") {
            knobs.corrupt_upgrade_mac = true;
        } else if (a == "--silent") {
            knobs.silent = true;
        } else if (a == "--silent-after-auth2") {
            knobs.silent_after_auth2 = true;
        } else if (a == "--corrupt-reply" || a == "--replay-reply" || a == "--skip-reply") {
            const char* v = value();
            std::uint64_t n = 0;
            if (v == nullptr || !parse_count(v, n)) return usage(a + " needs a frame number");
            (a == "--corrupt-reply" ? knobs.corrupt_reply_at : a == "--replay-reply" ? knobs.replay_reply_at
                                                                                     : knobs.skip_reply_at) = n;
        } else if (a == "--pair") {
            pairing = true;
        } else if (a == "--pair-code") {
            const char* v = value();
            if (v == nullptr || !peer.pairing().set_code(v)) return usage("--pair-code needs six digits");
            pairing = true;
        } else if (a == "--no-pairing") {
            no_pairing = true;
        } else if (a == "--name") {
            const char* v = value();
            if (v == nullptr) return usage("--name needs a name");
            name = v;
        } else if (a == "--media-port") {
            const char* v = value();
            std::uint64_t n = 0;
            if (v == nullptr || !parse_count(v, n) || n > 65535) return usage("--media-port needs a port");
            media_port = static_cast<int>(n);
        } else if (a == "--status-script") {
            const char* v = value();
            if (v == nullptr) return usage("--status-script needs a file");
            status_script = v;
        } else if (a == "--telemetry-epoch") {
            const char* v = value();
            if (v == nullptr || !parse_count(v, telemetry_epoch)) return usage("--telemetry-epoch needs a number");
        } else if (a == "--telemetry-refuse") {
            const char* v = value();
            if (v == nullptr) return usage("--telemetry-refuse needs a why word");
            telemetry_knobs.refuse = v;
        } else if (a == "--telemetry-storage-fails") {
            telemetry_knobs.storage_fails = true;
        } else if (a == "--diag") {
            const char* v = value();
            if (v == nullptr || !diag.set_knob(v)) return usage("--diag needs a knob of peer/diag_responder.h");
        } else if (a == "--diag-log-text") {
            const char* v = value();
            if (v == nullptr) return usage("--diag-log-text needs a text");
            diag.add_log_text(v);
        } else if (a == "--brbslate-v") {
            const char* v = value();
            if (v == nullptr || !parse_count(v, slate_v) || slate_v > 99) return usage("--brbslate-v needs a version");
        } else if (a == "--brbslate-refuse") {
            slate_refuse = true;
        } else if (a == "--brbpic-max") {
            const char* v = value();
            if (v == nullptr || !parse_count(v, pic_knobs.max_bytes)) return usage("--brbpic-max needs a size");
        } else if (a == "--brbpic-upper") {
            pic_knobs.upper_case_hash = true;
        } else if (a == "--brbpic-refuse") {
            const char* v = value();
            if (v == nullptr) return usage("--brbpic-refuse needs a why word");
            pic_knobs.refuse = v;
        } else if (a == "--golive-refuse") {
            const char* v = value();
            if (v == nullptr) return usage("--golive-refuse needs a why text (- for none)");
            golive_refuse = v;
        } else if (a == "--dest-inactive") {
            dest_inactive = true;
        } else if (a == "--soundcheck") {
            const char* v = value();
            if (v == nullptr) return usage("--soundcheck needs a folder");
            soundcheck_dir = v;
        } else if (a == "--edit") {
            edit = true;
        } else if (a == "--edit-scene") {
            const char* v = value();
            if (v == nullptr) return usage("--edit-scene needs a file");
            edit = true;
            edit_scene = v;
        } else if (a == "--edit-knob") {
            const char* v = value();
            const std::string kt = v != nullptr ? v : "";
            const std::size_t colon = kt.find(':');
            if (colon == std::string::npos) return usage("--edit-knob needs KNOB:TYPE");
            edit = true;
            edit_knobs.emplace_back(kt.substr(0, colon), kt.substr(colon + 1));
        } else if (a == "--checks") {
            checks = true;
        } else if (a == "--media-live") {
            const char* v = value();
            if (v == nullptr) return usage("--media-live needs a file");
            checks = true;
            check_knobs.live_file = v;
        } else if (a == "--check-code") {
            const char* v = value();
            const std::string tc = v != nullptr ? v : "";
            const std::size_t colon = tc.find(':');
            std::uint64_t code = 0;
            if (colon == std::string::npos || !parse_count(tc.c_str() + colon + 1, code) || code > 0xFFFFFFFFu)
                return usage("--check-code needs TYPE:CODE");
            checks = true;
            check_knobs.code[tc.substr(0, colon)] = static_cast<int>(code);
        } else if (a == "--check-silent") {
            const char* v = value();
            if (v == nullptr) return usage("--check-silent needs a type");
            checks = true;
            check_knobs.silent.insert(v);
        } else if (a == "--check-render-after-ms") {
            const char* v = value();
            if (v == nullptr || !parse_count(v, check_knobs.render_after_ms)) return usage("--check-render-after-ms needs a number");
            checks = true;
        } else if (a == "--pair-busy") {
            pk.busy = true;
        } else if (a == "--pair-closed") {
            pk.answer_closed = true;
        } else if (a == "--pair-silent") {
            pk.silent_after_start = true;
        } else if (a == "--pair-silent-done") {
            pk.silent_before_done = true;
        } else if (a == "--pair-bad-fin") {
            pk.bad_fin = true;
        } else if (a == "--pair-close-at" || a == "--pair-wrong-proof-at" || a == "--pair-done-port") {
            const char* v = value();
            std::uint64_t n = 0;
            if (v == nullptr || !parse_count(v, n) || n > 1000000) return usage(a + " needs a number");
            if (a == "--pair-close-at") pk.close_at = static_cast<int>(n);
            else if (a == "--pair-wrong-proof-at") pk.wrong_proof_at = static_cast<int>(n);
            else pk.done_media_port = static_cast<std::int64_t>(n);
        } else {
            return usage("unknown option " + a);
        }
    }
    if (secrets == 0 && !pairing) return usage(std::string("give at least one secret in ") + secrets_env + ", or --pair");

    if (pairing) {
        knobs.pairing_code = !no_pairing;
        qvpeer::PairResponder& pr = peer.pairing();
        pr.set_identity(name, media_port);
        pr.set_knobs(pk);
        pr.on_attempt([](const qvpeer::PairStats& st) {
            say("pair-attempt " + st.last_result + " proofs " + std::to_string(st.proofs_sent) + " opens " +
                std::to_string(st.opens_received));
            if (st.last_result == "paired") say("paired " + st.last_kid);
        });
    }

    peer.set_knobs(knobs);
    peer.set_handler("echo", [](const std::string& request) -> std::optional<std::string> {
        return "{\"t\":\"echo\",\"seq\":" + std::to_string(qv::json_field_int(request, "seq")) + "}";
    });
    peer.set_handler("mute", [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    peer.set_session_handler("media.check", media_check);
    qvpeer::TelemetryResponder telemetry("0123456789abcdef0123456789abcdef", static_cast<std::int64_t>(telemetry_epoch));
    telemetry.set_knobs(telemetry_knobs);
    telemetry.install(peer, [](const std::string& request) { say("telemetry-got " + request); });
    diag.install(peer, [](const std::string& request) { say("diag-got " + request); });
    if (!status_script.empty() || telemetry_epoch > 0) {
        peer.set_handler("status", [status_script, &telemetry](const std::string& request) -> std::optional<std::string> {
            say("got " + request);
            std::string line;
            if (!status_script.empty()) {
                std::ifstream in(status_script);
                std::getline(in, line);
            }
            if (line == "silent") return std::nullopt;
            return telemetry.with_epoch(line.empty() ? std::string("{\"t\":\"status\"}") : line);
        });
        peer.set_handler("card.sync.ack", [](const std::string& request) -> std::optional<std::string> {
            say("got " + request);
            return std::string("{\"t\":\"ack\",\"of\":\"card.sync.ack\"}");
        });
    }
    auto pictures = std::make_shared<qvpeer::BrbPicResponder>(pic_knobs);
    pictures->set_log(say);
    for (const char* type : {"brbpic.begin", "brbpic.chunk", "brbpic.end", "brbpic.clear"})
        peer.set_handler(type, [pictures](const std::string& request) { return pictures->answer(request); });
    peer.set_handler("brbslate.set", [slate_v, slate_refuse, pictures](const std::string& request) -> std::optional<std::string> {
        say("brbslate-got " + request);
        return "{\"t\":\"brbslate.ack\",\"ok\":" + std::string(slate_refuse ? "0" : "1") +
               ",\"v\":" + std::to_string(slate_v) + ",\"pic\":\"" + pictures->held() + "\"}";
    });
    std::unique_ptr<qvpeer::CheckResponder> checker;
    if (checks) {
        checker = std::make_unique<qvpeer::CheckResponder>(check_knobs);
        qvpeer::CheckResponder* c = checker.get();
        peer.set_prefix_handler("check.", [c](const std::string& request, const qvpeer::RequestContext&) {
            say("check-got " + request);
            return c->answer(request);
        });
    }
    std::unique_ptr<qvpeer::EditResponder> editor;
    if (edit) {
        qvpeer::EditModel model = qvpeer::default_edit_model();
        if (!edit_scene.empty()) {
            std::ifstream in(edit_scene, std::ios::binary);
            const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string error;
            model = qvpeer::EditModel{};
            if (!qvpeer::parse_edit_seed(seed, model, error)) return usage(edit_scene + ": " + error);
        }
        editor = std::make_unique<qvpeer::EditResponder>(std::move(model));
        for (const auto& [knob, type] : edit_knobs)
            if (!editor->arm(knob, type)) return usage("unknown edit knob " + knob);
        editor->set_log([](const std::string& line) { say("edit-got " + line); });
        qvpeer::EditResponder* e = editor.get();
        peer.set_prefix_handler("edit.", [e](const std::string& request, const qvpeer::RequestContext& ctx) {
            return e->answer(request, ctx.peer_addr);
        });
    }
    std::unique_ptr<qvpeer::SoundcheckResponder> soundcheck;
    if (!soundcheck_dir.empty()) {
        soundcheck = std::make_unique<qvpeer::SoundcheckResponder>(soundcheck_dir);
        soundcheck->set_log([](const std::string& line) { 
            say("soundcheck-got " + std::to_string(qvplat::tick_count_ms()) + " " + line);
        });
        qvpeer::SoundcheckResponder* sc = soundcheck.get();
        peer.set_prefix_handler("edit.soundcheck", [sc](const std::string& request, const qvpeer::RequestContext& ctx) {
            return sc->answer(request, ctx.version);
        });
    }
    for (const char* type : {"golive", "endlive"}) {
        qvpeer::EditResponder* e = editor.get();
        const bool go = std::string(type) == "golive";
        peer.set_handler(type, [e, go, golive_refuse](const std::string& request) -> std::optional<std::string> {
            say("golive-got " + request);
            if (golive_refuse)
                return *golive_refuse == "-" ? std::string("{\"t\":\"req.refused\"}")
                                             : "{\"t\":\"req.refused\",\"why\":" + qv::json_quote(*golive_refuse) + "}";
            if (e != nullptr) e->set_state(go ? "live" : "idle");
            return std::string("{\"t\":\"req.ok\"}");
        });
    }
    auto kept = std::make_shared<std::string>("{\"list\":[]}");
    auto kept_mu = std::make_shared<std::mutex>();
    peer.set_session_handler("dest.set", [kept, kept_mu](const std::string& request,
                                                         const qvlink::Sess& s) -> std::optional<std::string> {
        std::string list;
        const std::int64_t c = qv::json_field_int(request, "c");
        qvremote::DestList parsed;
        std::string error;
        if (c < 1 || static_cast<std::uint64_t>(c) != s.recv_counter ||
            !qvremote::dest_blob_open(s.key, static_cast<std::uint64_t>(c), qv::json_field_str_full(request, "blob"),
                                      list))
            return std::string("{\"t\":\"dest.bad\",\"why\":\"The platform list did not open.\"}");
        if (!qvremote::dest_list_parse(list, parsed, error)) {
            qvlink::wipe(list.data(), list.size());
            return "{\"t\":\"dest.bad\",\"why\":" + qv::json_quote(error) + "}";
        }
        say("dest-set " + qv::sha256_hex(list) + " count " + std::to_string(parsed.count));
        int applied = 0;
        for (int i = 0; i < parsed.count; ++i) applied += parsed.entries[static_cast<std::size_t>(i)].enabled;
        {
            std::lock_guard<std::mutex> lock(*kept_mu);
            qvlink::wipe(kept->data(), kept->size());
            *kept = list;
        }
        qvlink::wipe(list.data(), list.size());
        return "{\"t\":\"dest.ok\",\"count\":" + std::to_string(parsed.count) + ",\"applied\":" +
               std::to_string(applied) + ",\"text\":\"Saved.\"}";
    });
    peer.set_handler("dest.get", [kept, kept_mu, dest_inactive](const std::string&) -> std::optional<std::string> {
        if (dest_inactive) return std::string("{\"t\":\"dest\",\"list\":[],\"inactive\":1}");
        qvremote::DestList parsed;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(*kept_mu);
            if (!qvremote::dest_list_parse(*kept, parsed, error))
                return std::string("{\"t\":\"dest\",\"list\":[],\"unreadable\":1}");
        }
        return "{\"t\":\"dest\"," + qvremote::dest_list_json(parsed, false).substr(1);
    });
    if (!peer.start(addr, port)) return usage("cannot listen on " + addr + ":" + std::to_string(port));
    say("listening " + std::to_string(peer.port()));
    if (pairing) peer.pairing().on_code([](const std::string& code) { say("pair-code " + code); });

    // Serve until the parent closes our standard input.
    std::string command;
    while (std::getline(std::cin, command)) {
        if (soundcheck && command.rfind("soundcheck-", 0) == 0) {
            if (command == "soundcheck-not-allowed 1") soundcheck->set_not_allowed(true);
            else if (command == "soundcheck-not-allowed 0") soundcheck->set_not_allowed(false);
            else if (command == "soundcheck-grant") soundcheck->change_grant();
            say("soundcheck-ok");
            continue;
        }
        const std::string epoch_line = "telemetry-epoch ";
        std::uint64_t e = 0;
        if (command.compare(0, epoch_line.size(), epoch_line) == 0 &&
            parse_count(command.c_str() + epoch_line.size(), e)) {
            telemetry.set_epoch(static_cast<std::int64_t>(e));
            say("telemetry-epoch " + std::to_string(e));
            continue;
        }
        const std::string diag_knob = "diag ", diag_text = "diag-log-text ";
        if (command.compare(0, diag_text.size(), diag_text) == 0) {
            diag.add_log_text(command.substr(diag_text.size()) + "\n");
            say("diag-log-text added");
            continue;
        }
        if (command.compare(0, diag_knob.size(), diag_knob) == 0 || command == "diag") {
            const std::string knob = command.size() > diag_knob.size() ? command.substr(diag_knob.size()) : "";
            say((diag.set_knob(knob) ? "diag-armed " : "diag-unknown ") + knob);
            continue;
        }
        const std::string arm = "edit-knob ";
        if (editor && command.compare(0, arm.size(), arm) == 0) {
            const std::string rest = command.substr(arm.size());
            const std::size_t space = rest.find(' ');
            const std::string knob = rest.substr(0, space);
            const std::string type = space == std::string::npos ? "any" : rest.substr(space + 1);
            say((editor->arm(knob, type) ? "edit-armed " : "edit-unknown ") + knob + " " + type);
        }
    }
    peer.stop();
    const auto records = peer.records();
    for (std::size_t i = 0; i < records.size(); ++i)
        say("conn " + std::to_string(i + 1) + " version " + std::to_string(records[i].version) + " result " +
            records[i].result + " requests " + std::to_string(records[i].requests.size()));
    return 0;
}

/*
 * Makes one blocking HTTPS request on a fresh libcurl handle. https_call sets the options, then
 * run_transfer drives the handle through a multi handle of its own, because that loop regains
 * control between waits and can ask StallWatch whether bytes still move. Meanwhile libcurl hands
 * body pieces to on_write, which passes the status and then the bytes to the caller's callbacks.
 * The Transfer record on https_call's stack links the two: it remembers whether the status was
 * told and whether a callback ended the transfer.
 */
#include "platform/net/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/sim/machine.h"
#include "platform/sim/store.h"

namespace qvplat {
namespace {

// Points at https_call's own parameters and handle, so it is valid for the length of that call.
// status_told is set by on_write or, for an answer without a body, by https_call, which keeps
// on_status to one run.
struct Transfer {
    const std::function<bool(long)>* on_status = nullptr;
    const std::function<bool(std::string_view)>* on_body = nullptr;
    CURL* curl = nullptr;
    bool status_told = false;
    bool stopped = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->status_told) {
        t->status_told = true;
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (t->on_status && *t->on_status && !(*t->on_status)(status)) {
            t->stopped = true;
            // libcurl then ends the transfer with a write error; `stopped` is what lets https_call
            // tell the caller's wish from a real failure.
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (t->on_body && *t->on_body && !(*t->on_body)(std::string_view(data, n))) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Global set-up must happen once even when several threads make their first call together, hence
// the once_flag.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Clock = std::chrono::steady_clock;

// Before the connection (TLS included) stands, libcurl's connect time-out
// rules; a wait then is at most this long between looks.
constexpr int pre_connect_look_ms = 1000;

// Ends a transfer once no byte has moved either way for the stall time,
// counted from the last byte (or from the connection). libcurl's own
// low-speed check averages the rate over several seconds and so lets a
// stall run seconds past its limit.
class StallWatch {
public:
    // The limit is at least 1 ms: with 0, alive() would be false in the very turn that finds the
    // connection made.
    explicit StallWatch(int stall_ms) : limit_(std::chrono::milliseconds(std::max(stall_ms, 1))) {}

    // After a turn of the transfer: false once it has stalled for the limit.
    bool alive(CURL* c) {
        const auto now = Clock::now();
        if (!connected_) {
            curl_off_t tls_done = 0;
            // The TLS time stays 0 until the handshake is done. The stall clock starts at that
            // point, so a slow connect is not counted as a stall.
            if (curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tls_done) != CURLE_OK || tls_done <= 0) return true;
            connected_ = true;
            last_move_ = now;
        }
        const curl_off_t moved = bytes_moved(c);
        if (moved != moved_) {
            moved_ = moved;
            last_move_ = now;
        }
        return now - last_move_ < limit_;
    }
    // How long the next wait for the sockets may last.
    int wait_ms() const {
        if (!connected_) return pre_connect_look_ms;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_move_ + limit_ - Clock::now());
        // A last move 59500 ms ago under a limit of 60000 gives a wait of 500 ms. The floor of 1
        // ms keeps the loop from spinning on zero waits.
        return static_cast<int>(std::max<std::int64_t>(left.count(), 1));
    }

private:
    // Header bytes are not part of the download size, so they are added. The sum serves for
    // comparison alone: a change between two turns means progress.
    static curl_off_t bytes_moved(CURL* c) {
        curl_off_t down = 0, up = 0;
        long headers = 0;
        curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &headers);
        return down + up + headers;
    }

    Clock::duration limit_;
    bool connected_ = false;
    curl_off_t moved_ = 0;
    Clock::time_point last_move_;
};

// Runs the prepared transfer to its end, a failure or a stall.
CURLcode run_transfer(CURL* c, int stall_ms, std::string& detail) {
    MultiPtr multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
        detail = "no transfer handle";
        return CURLE_FAILED_INIT;
    }
    StallWatch watch(stall_ms);
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc == CURLM_OK && running == 0) {
            int left = 0;
            const CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
            // The result is copied out here because the message is no longer valid once the handle
            // is removed below.
            rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
            break;
        }
        // Asked after curl_multi_perform, so bytes that came in during the last wait are counted
        // before the transfer is judged.
        if (mc == CURLM_OK && !watch.alive(c)) {
            rc = CURLE_OPERATION_TIMEDOUT;
            detail = "nothing moved for " + std::to_string(stall_ms) + " ms";
            break;
        }
        if (mc == CURLM_OK) mc = curl_multi_poll(multi.get(), nullptr, 0, watch.wait_ms(), nullptr);
        if (mc != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            detail = curl_multi_strerror(mc);
            break;
        }
    }
    // The easy handle belongs to the caller and has to leave the multi handle before that is
    // destroyed on return.
    curl_multi_remove_handle(multi.get(), c);
    return rc;
}

}  // namespace

HttpsAnswer https_call(const HttpsCall& call, const std::function<bool(long status)>& on_status,
                       const std::function<bool(std::string_view piece)>& on_body) {
    HttpsAnswer answer;
    global_init();
    CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        answer.detail = "no transfer handle";
        return answer;
    }
    CURL* c = curl.get();
    const std::string url = "https://" + call.host + ":" + std::to_string(call.port) + call.path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_ms));
    if (!call.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, call.user_agent.c_str());

    // Simulated machine: its roots and host map only, and no proxy.
    ListPtr connect_to(nullptr, &curl_slist_free_all);
    std::string ca_file;
    if (sim::folder()) {
        const auto m = sim::machine();
        ca_file = m->https_ca_file;
        for (const auto& h : m->https_hosts) {
            const std::string line = h.host + ":443:127.0.0.1:" + std::to_string(h.port);
            // Appending to a list returns its old head, so the pointer is released first;
            // otherwise reset would free the list it has just been given.
            connect_to.reset(curl_slist_append(connect_to.release(), line.c_str()));
        }
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
        if (!ca_file.empty()) {
            curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
    }

    ListPtr headers(nullptr, &curl_slist_free_all);
    for (const auto& h : call.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
    // No "Expect: 100-continue" wait before the body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (call.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // CUSTOMREQUEST changes the method word alone. HEAD also needs NOBODY, or libcurl would
        // wait for a body that never comes.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        if (call.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
            // libcurl keeps this pointer without copying; call.body outlives the transfer because
            // the call blocks. The explicit size lets a body hold zero bytes, and an empty POST or
            // PUT announces length 0.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
        }
    }

    Transfer t;
    t.on_status = &on_status;
    t.on_body = &on_body;
    t.curl = c;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    std::string why;
    const CURLcode rc = run_transfer(c, call.stall_ms, why);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    answer.status = status;
    answer.answered = status != 0;
    answer.stopped = t.stopped;
    // An answer with no body still tells its status.
    if (answer.answered && !t.status_told && on_status) {
        t.status_told = true;
        if (!on_status(status)) answer.stopped = true;
    }
    // A stop from on_status just above leaves rc untouched, so the flag is checked as well.
    answer.complete = rc == CURLE_OK && !answer.stopped;
    if (rc != CURLE_OK && !t.stopped) answer.detail = why.empty() ? curl_easy_strerror(rc) : why;
    return answer;
}

}  // namespace qvplat

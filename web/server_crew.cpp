// The server's threads: the accepting loop, which answers at once what it
// can, and the crew of connection threads that takes everything else.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/caught.h"
#include "platform/process/thread_start.h"
#include "web/http_request.h"
#include "web/local_server.h"

namespace qvweb {

namespace {

// What the loop reads of a new connection before it decides: enough for
// any whole request it may answer itself.
constexpr std::size_t at_once_read_limit = max_head_end + max_body_bytes;

}  // namespace

void LocalServer::request_stop() {
    stop_.store(true);
    {
        std::lock_guard lock(crew_lock_);
        crew_stop_.notify_all();
    }
    std::lock_guard lock(relief_lock_);
    relief_wake_.notify_all();
}

int LocalServer::connection_threads() const {
    std::lock_guard lock(crew_lock_);
    return crew_threads_;
}

int LocalServer::waiting_threads() const {
    std::lock_guard lock(crew_lock_);
    return crew_idle_;
}

void LocalServer::run() {
    if (listen() != qvplat::SockErr::ok) return;
    start_relief();
    accept_turns(1);
    {
        // The loop went on in a relief thread: this one only waits for the stop.
        std::unique_lock lock(crew_lock_);
        crew_stop_.wait(lock, [&] { return stop_.load(); });
    }
    close_listener();
    // Open connections are not cut: they end by their own time-outs.
    for (int i = 0; i < limits_.shutdown_checks && open_.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(limits_.shutdown_check_ms));
}

void LocalServer::accept_turns(std::uint64_t epoch, bool helper) {
    std::vector<Waiting> waiting;  // accepted; their request has not come yet
    bool busy = false;             // the last turn accepted: the next connection may be there already
    // A helper's answers are not watched for relief: the loop accepts beside it.
    const std::uint64_t turn = helper ? 0 : epoch;
    while (!stop_.load() && (helper || loop_epoch_.load() == epoch)) {
        hand_over_late(waiting);
        const bool room = open_.load() < limits_.max_connections;
        if (!room && waiting.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(limits_.full_wait_ms));
            continue;
        }
        std::vector<bool> ready;
        qvplat::ConnSocket socket =
            accept_next(room, busy, waiting, ready, helper ? limits_.helper_idle_ms : limits_.accept_poll_ms, helper);
        bool any = socket.valid();
        for (std::size_t i = waiting.size(); i-- > 0;) {
            if (!ready[i]) continue;
            any = true;
            Handover h = std::move(waiting[i].h);
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
            take(std::move(h), turn, waiting);
        }
        // A helper with nothing to do for a whole wait leaves the loop alone again.
        if (helper && !any && waiting.empty()) break;
        busy = socket.valid();
        if (!socket.valid()) continue;
        open_.fetch_add(1);
        {
            std::lock_guard lock(client_lock_);
            clients_.insert(socket.native());
        }
        Handover h;
        h.socket = std::move(socket);
        take(std::move(h), turn, waiting);
    }
    for (Waiting& w : waiting) hand_over(std::move(w.h));
}

void LocalServer::hand_over_late(std::vector<Waiting>& waiting) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = waiting.size(); i-- > 0;) {
        if (waiting[i].until > now) continue;
        hand_over(std::move(waiting[i].h));
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// One wait at the listener (when there is room) and on the connections whose
// request has not come yet; the connection accepted, if any, and in `ready`
// which of the waiting ones have bytes now.
qvplat::ConnSocket LocalServer::accept_next(bool room, bool busy, const std::vector<Waiting>& waiting,
                                            std::vector<bool>& ready, int wait_ms, bool helper) {
    qvplat::ConnSocket socket;
    ready.assign(waiting.size(), false);
    // A place at the listener first: close_listener sets its flag before it
    // waits for the places to empty, so either it waits for this thread or
    // this thread sees the flag.
    in_accept_.fetch_add(1);
    const bool open = !listener_closing_.load();
    // One accept at a time: threads accepting side by side spin on the
    // kernel's lock of the listening socket.
    auto accept = [&] {
        std::lock_guard one(accept_lock_);
        socket = listener_.accept();
    };
    // A busy loop finds the next connection waiting; an idle one waits for it.
    if (open && room && busy && waiting.empty()) accept();
    if (!socket.valid() && (open || !waiting.empty())) {
        // The relief counts the loop's waits to tell when it cannot keep up.
        if (!helper) loop_waits_.fetch_add(1);
        if (!room) wait_ms = std::min(wait_ms, limits_.full_wait_ms);
        const auto now = std::chrono::steady_clock::now();
        for (const Waiting& w : waiting)
            wait_ms = std::min<int>(
                wait_ms,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(w.until - now).count()));
        std::vector<const qvplat::ConnSocket*> sockets;
        sockets.reserve(waiting.size());
        for (const Waiting& w : waiting) sockets.push_back(&w.h.socket);
        const bool listener_ready = qvplat::wait_readable(open && room ? &listener_ : nullptr, sockets, ready, wait_ms);
        if (listener_ready && !stop_.load()) accept();
    }
    if (in_accept_.fetch_sub(1) == 1 && listener_closing_.load()) {
        std::lock_guard lock(crew_lock_);
        crew_stop_.notify_all();
    }
    return socket;
}

void LocalServer::take(Handover h, std::uint64_t turn, std::vector<Waiting>& waiting) {
    AtOnce result = AtOnce::hand_over;
    try {
        result = answer_at_once(h, turn);
    } catch (...) {
        qv::log_caught("ui connection");
        answering(turn, false);
        connection(std::move(h.socket), Served::dropped);
        return;
    }
    if (result == AtOnce::answered) return;
    if (result == AtOnce::wait && !h.waited) {
        // Connected, the request not sent yet: the loop waits for it beside
        // its other work, for a while.
        h.waited = true;
        waiting.push_back(
            Waiting{std::move(h), std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.at_once_wait_ms)});
        return;
    }
    hand_over(std::move(h));
}

// Answers the request on this thread when the whole of it is already there
// and its answer needs no wait. Anything else is left in h for a crew
// thread, or for another look when nothing of it has come yet.
LocalServer::AtOnce LocalServer::answer_at_once(Handover& h, std::uint64_t turn) {
    std::string& buffer = h.bytes;
    std::size_t end = std::string::npos;
    HeadCheck check;
    for (;;) {
        const std::size_t old = buffer.size();
        buffer.resize(old + limits_.recv_chunk);
        const long got = h.socket.recv_now(buffer.data() + old, limits_.recv_chunk);
        buffer.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got < 0 && buffer.empty()) return AtOnce::wait;
        if (got <= 0 || buffer.size() >= at_once_read_limit) break;
        end = head_end(buffer);
        if (end == std::string::npos) continue;
        if (end > max_head_end) return AtOnce::hand_over;
        check = check_head(std::string_view(buffer.data(), end));
        if (check.status != 0 || buffer.size() >= end + check.body_length) break;
    }
    // An early answer may have to wait for the client's further bytes:
    // those go to the crew, as does a request not whole yet.
    if (end == std::string::npos || check.status != 0 || buffer.size() < end + check.body_length)
        return AtOnce::hand_over;
    const Target target = split_target(check.target);
    if (target.path.starts_with("/api/") && !(api_at_once && api_at_once(check.method, target.path)))
        return AtOnce::hand_over;

    answering(turn, true);
    const HttpAnswer a = answer(std::string_view(buffer.data(), end),
                                std::string_view(buffer.data() + end, check.body_length));
    if (a.status == 0) {
        answering(turn, false);
        connection(std::move(h.socket), Served::dropped);
        return AtOnce::answered;
    }
    const std::string response = http_response(a.status, a.content_type, a.body, a.extra_headers);
    const long sent = h.socket.send_now(response.data(), response.size());
    answering(turn, false);
    if (sent < 0) {
        connection(std::move(h.socket), Served::dropped);
        return AtOnce::answered;
    }
    if (static_cast<std::size_t>(sent) < response.size()) {
        // The client reads slowly: the rest goes out from a crew thread.
        h.kind = Handover::Kind::send_rest;
        h.bytes = response.substr(static_cast<std::size_t>(sent));
        return AtOnce::hand_over;
    }
    // Bytes beyond the request make the close wait for the client: not here.
    if (h.socket.input_waiting()) {
        h.kind = Handover::Kind::close_late;
        return AtOnce::hand_over;
    }
    close_connection(std::move(h.socket), false);
    return AtOnce::answered;
}

void LocalServer::hand_over(Handover h) {
    {
        std::lock_guard lock(crew_lock_);
        if (crew_idle_ > 0) {
            // The parked thread is taken now, so a second connection in the
            // meantime does not count on it too.
            --crew_idle_;
            jobs_.push_back(std::move(h));
            crew_job_.notify_one();
            return;
        }
        ++crew_threads_;
    }
    // The connection sits in a shared slot so that it is still ours to close
    // when no thread can be made.
    auto slot = std::make_shared<Handover>(std::move(h));
    std::shared_ptr<LocalServer> self = shared_from_this();
    if (qvplat::start_detached_thread("qv-http-conn", [self, slot] { self->crew_thread(std::move(*slot)); })) return;
    {
        std::lock_guard lock(crew_lock_);
        --crew_threads_;
    }
    connection(std::move(slot->socket), Served::dropped);
}

void LocalServer::crew_thread(Handover first) {
    finish(first);
    const auto idle = std::chrono::milliseconds(limits_.idle_thread_ms);
    std::unique_lock lock(crew_lock_);
    for (;;) {
        ++crew_idle_;
        crew_job_.wait_for(lock, idle, [&] { return !jobs_.empty() || crew_stopped_; });
        if (jobs_.empty()) {
            // Idle too long, or the server stops.
            --crew_idle_;
            break;
        }
        Handover h = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        finish(h);
        lock.lock();
    }
    --crew_threads_;
}

void LocalServer::finish(Handover& h) {
    switch (h.kind) {
    case Handover::Kind::serve: {
        Served served = Served::dropped;
        try {
            served = serve(h.socket, std::move(h.bytes));
        } catch (...) {
            // A failed request only loses its own answer.
            qv::log_caught("ui connection");
        }
        connection(std::move(h.socket), served);
        return;
    }
    case Handover::Kind::send_rest: {
        h.socket.set_send_timeout(limits_.send_timeout_ms);
        const bool sent = h.socket.send_all(h.bytes.data(), h.bytes.size());
        connection(std::move(h.socket), sent ? Served::whole : Served::dropped);
        return;
    }
    case Handover::Kind::close_late:
        connection(std::move(h.socket), Served::whole);
        return;
    }
}

void LocalServer::close_listener() {
    // No thread may be at the listener when it closes: its number could be
    // another descriptor's by the time that thread called accept.
    listener_closing_.store(true);
    {
        std::unique_lock lock(crew_lock_);
        crew_stop_.wait(lock, [&] { return in_accept_.load() == 0; });
        // Parked crew threads end now rather than after their idle time.
        crew_stopped_ = true;
        crew_job_.notify_all();
    }
    listener_.close();
}

}  // namespace qvweb

// The Streaming PC's status answer as the sender takes it apart: every reader
// and the publishing into the shared state, then the status file text built
// from it (which must stay one whole object within its size limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sender/status/status_file.h"
#include "sender/status/status_message.h"
#include "sender/status/status_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    qvsend::json_small_int(answer, "card_layout");
    qvsend::card_sync_request_id(answer);
    qvsend::card_sync_is_self(answer);
    qvsend::cue_number(answer);
    const std::string plats = qvsend::normalise_plats(answer);
    if (plats.size() < 2 || plats.front() != '[' || plats.back() != ']') std::abort();
    if (qvsend::rx_levels_fragment(answer).size() >= 1024) std::abort();

    qvsend::SenderState st;
    qvsend::AnswerContext ctx;
    ctx.sealed = true;
    ctx.reply_time = 10.0;
    ctx.now = 10.0;
    ctx.cue_tag = true;
    ctx.asked_test_id = 1;
    qvsend::publish_answer(st, answer, ctx);
    qvsend::update_status_texts(st, 10.5);
    qvsend::StatusSources src;
    src.tick_ms = [] { return std::uint64_t{1}; };
    src.utc_ms_1601 = [] { return std::uint64_t{1}; };
    src.roles_missing = [] { return std::string("[]"); };
    src.desktop_mode_fields = [](bool f) { return qvsend::desktop_mode_text(f, ""); };
    bool retry = false;
    const std::string text = qvsend::build_status_text(st, 10.5, src, retry);
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "}\n") != 0) std::abort();
    return 0;
}

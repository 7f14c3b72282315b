#pragma once
// Sending the cached picture to the Streaming PC (brbpic.begin, .chunk, .end
// on one sealed session, each answered before the next) and telling it to
// drop the picture (brbpic.clear).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvremote {

inline constexpr std::size_t brbpic_chunk = 49152;
inline constexpr std::size_t brbpic_send_max = 1966080;  // 40 full chunks

struct TransferResult {
    int code = 2;     // 0 held by the Streaming PC, 2 link or reply failed, 3 refused or bad size
    std::string pic;  // the Streaming PC's hash when code is 0
    std::string why;
};

// One exchange on the open session: (request, reply out) -> a sealed reply
// came back and was opened.
using PicRequest = std::function<bool(const std::string& request, std::string& reply)>;

// True when "ok" is 1; otherwise why gets the reply's word or "reply".
bool brbpic_reply_ok(std::string_view reply, std::string& why);
// "reply" and "link" give code 2, every other word 3.
void transfer_result_from_why(const std::string& why, TransferResult& out);
TransferResult brbpic_transfer(std::string_view jpeg, std::uint32_t width, std::uint32_t height,
                               const std::string& id, const PicRequest& request);
// The first 8 digits of the hash and the low 32 bits of the tick count.
std::string brbpic_upload_id(const std::string& hash, std::uint64_t tick_ms);

}  // namespace qvremote

namespace qvbrbpicapi {

// Opens one sealed session to the paired Streaming PC and runs `work` with
// its request function: 0 ran, 1 no valid pairing, 2 not sealed (link
// version 2), 3 connection, handshake or expiry failed.
int session(const std::function<void(const qvremote::PicRequest&)>& work);

// The two routes' work (their reply bodies), on the data folder.
std::string send_api();
std::string clear_api();

}  // namespace qvbrbpicapi

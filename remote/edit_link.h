#pragma once
// The edit link: one sealed control-link session to the Streaming PC that
// stays open across requests. Remote scene editing and the sound check program
// against Link; QvLink is its one implementation. Only link version 4 carries
// edit traffic.
#include <functional>
#include <string>
#include <string_view>

#include "link/conn.h"
#include "link/pairing.h"
#include "link/session.h"

namespace qvedplay {

// Why an open failed.
inline constexpr std::string_view why_not_paired = "not_paired";
inline constexpr std::string_view why_unreachable = "unreachable";
inline constexpr std::string_view why_old_link = "old_link";

class Link {
public:
    virtual ~Link() = default;
    // Opens (an open link is closed first); on failure why gets a code word.
    virtual bool open(std::string& why) = 0;
    // Sends one JSON object.
    virtual bool send(const std::string& json) = 0;
    // Receives one JSON object within timeout_ms.
    virtual bool recv(std::string& json, int timeout_ms) = 0;
    // Harmless on a closed link.
    virtual void close() = 0;
};

// The link over a qvlink::Conn and qvlink::Sess. Not thread-safe: its user
// serialises calls.
class QvLink final : public Link {
public:
    using PairingProvider = std::function<qvlink::Pairing()>;

    explicit QvLink(PairingProvider provider = {});
    ~QvLink() override;
    QvLink(const QvLink&) = delete;
    QvLink& operator=(const QvLink&) = delete;

    bool open(std::string& why) override;
    bool send(const std::string& json) override;
    bool recv(std::string& json, int timeout_ms) override;
    void close() override;

    bool is_open() const { return conn_.sock.valid(); }

private:
    PairingProvider provider_;
    qvlink::Conn conn_;
    qvlink::Sess sess_;
};

}  // namespace qvedplay

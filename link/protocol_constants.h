#pragma once
// Constants of the control-link and pairing protocols that both ends mix into
// keys, MACs, nonces and additional data. The Streaming PC's receiver uses the
// same values; changing any of them breaks every existing peer.
//
// They are domain-separation values, not secrets. Each has a fixed width,
// checked below, and no two may be equal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvlink::proto {

// --- single bytes ---------------------------------------------------------------
inline constexpr std::uint8_t role_sender = 'S';    // the Gaming PC (this side)
inline constexpr std::uint8_t role_receiver = 'R';  // the Streaming PC
inline constexpr std::uint8_t upgrade_tag = 'U';    // first byte of the upgrade MAC
inline constexpr std::uint8_t channel_control = 'C';  // version-4 channel of the control link

// --- link keys from the pairing secret ----------------------------------------------
inline constexpr std::string_view label_auth_key = "qvl-auth";        // 8
inline constexpr std::string_view label_status_key = "qvl-status";    // 10
inline constexpr std::string_view label_srt_key = "qvl-srt";          // 7
inline constexpr std::string_view label_kid = "qvl-kid";              // 7
inline constexpr std::string_view label_srt_pass = "qvl-srtpw1";      // 10

// --- handshake ------------------------------------------------------------------------
inline constexpr std::string_view label_mac_v3 = "qvl-auth3";              // 9
inline constexpr std::string_view label_mac_v4 = "qvl-auth4";              // 9
inline constexpr std::string_view label_upgrade = "qvl-upgrade-min-4";     // 17
inline constexpr std::string_view label_v4_master = "qvl-v4-master1";      // 14
inline constexpr std::string_view label_v4_session = "qvl-v4-sess";        // 11

// --- sealed frames --------------------------------------------------------------------
inline constexpr std::string_view label_dir_key = "qvl-v4-dirkey";         // 13
inline constexpr std::string_view label_ad_v4 = "qvl-e4a";                 // 7
inline constexpr std::string_view label_ad_v3 = "qvl-e3a";                 // 7
inline constexpr std::string_view label_frame_key_v3 = "qvl-v3-frame-k";   // 14
inline constexpr std::string_view label_ratchet = "qvl-v4-ratchet";        // 14

// --- pairing by code -----------------------------------------------------------------
inline constexpr std::string_view label_pair_transcript = "qvl-pair-transcr";  // 16
inline constexpr std::string_view label_pair_commit = "qvl-commit";            // 10
inline constexpr std::string_view label_pair_confirm = "qvl-confirm";          // 11
inline constexpr std::string_view label_pair_link = "qvl-link";                // 8
inline constexpr std::string_view label_fin_sender = "qvlfS";                  // 5
inline constexpr std::string_view label_fin_receiver = "qvlfR";                // 5

// --- media and feature keys -------------------------------------------------------------
inline constexpr std::string_view label_media = "qvl-media1";      // 10
inline constexpr std::string_view label_dest = "qvl-dst";          // 7

// --- status answer members ---------------------------------------------------------------
// Whether the Streaming PC runs the checks: 0 too old for them, above 0 current.
// The Sender copies it into its status (under "rx_levels") while the answers are fresh.
inline constexpr std::string_view member_rx_checks = "rx_checks";

// --- checks -------------------------------------------------------------------------------

namespace detail {

inline constexpr std::array<std::string_view, 23> all_labels = {
    label_auth_key, label_status_key, label_srt_key, label_kid, label_srt_pass,
    label_mac_v3, label_mac_v4, label_upgrade, label_v4_master, label_v4_session,
    label_dir_key, label_ad_v4, label_ad_v3, label_frame_key_v3, label_ratchet,
    label_pair_transcript, label_pair_commit, label_pair_confirm, label_pair_link,
    label_fin_sender, label_fin_receiver, label_media, label_dest,
};

inline constexpr std::array<std::uint8_t, 4> all_bytes = {role_sender, role_receiver, upgrade_tag, channel_control};

constexpr bool labels_distinct() {
    for (std::size_t i = 0; i < all_labels.size(); ++i)
        for (std::size_t j = i + 1; j < all_labels.size(); ++j)
            if (all_labels[i] == all_labels[j]) return false;
    return true;
}

constexpr bool bytes_distinct() {
    for (std::size_t i = 0; i < all_bytes.size(); ++i)
        for (std::size_t j = i + 1; j < all_bytes.size(); ++j)
            if (all_bytes[i] == all_bytes[j]) return false;
    return true;
}

}  // namespace detail

static_assert(label_auth_key.size() == 8);
static_assert(label_status_key.size() == 10);
static_assert(label_srt_key.size() == 7);
static_assert(label_kid.size() == 7);
static_assert(label_srt_pass.size() == 10);
static_assert(label_mac_v3.size() == 9);
static_assert(label_mac_v4.size() == 9);
static_assert(label_upgrade.size() == 17);
static_assert(label_v4_master.size() == 14);
static_assert(label_v4_session.size() == 11);
static_assert(label_dir_key.size() == 13);
static_assert(label_ad_v4.size() == 7);
static_assert(label_ad_v3.size() == 7);
static_assert(label_frame_key_v3.size() == 14);
static_assert(label_ratchet.size() == 14);
static_assert(label_pair_transcript.size() == 16);
static_assert(label_pair_commit.size() == 10);
static_assert(label_pair_confirm.size() == 11);
static_assert(label_pair_link.size() == 8);
static_assert(label_fin_sender.size() == 5);
static_assert(label_fin_receiver.size() == 5);
static_assert(label_media.size() == 10);
static_assert(label_dest.size() == 7);
static_assert(detail::labels_distinct(), "two protocol labels are equal");
static_assert(detail::bytes_distinct(), "two protocol tag bytes are equal");
// Other features use the role bytes as they are (as the tag of media sealing, for one).
static_assert(role_sender == 'S' && role_receiver == 'R');

}  // namespace qvlink::proto

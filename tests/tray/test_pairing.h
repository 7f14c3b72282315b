#pragma once
// A usable pairing with a fixed secret, saved in the current data folder (the
// protect key goes where APPDATA or HOME points).
#include <gtest/gtest.h>

#include "link/pair_file.h"

namespace qvtest {

inline void save_test_pairing() {
    qvlink::Pairing p;
    for (std::size_t i = 0; i < p.secret.size(); ++i) p.secret[i] = static_cast<std::uint8_t>(0x21 + i);
    p.kid = qvlink::kid_of_secret(p.secret.data());
    p.label = p.host = "127.0.0.1";
    p.name = "STREAM-PC";
    p.control_port = 47900;
    p.media_port = 9100;
    p.paired = true;
    qvlink::PairFile pf;
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    ASSERT_EQ(qvlink::save_pairing(p, pf), "");
}

}  // namespace qvtest

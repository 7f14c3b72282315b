/*
 * Checks SHA-256 against published digests, against OpenSSL and against itself when the message
 * arrives in pieces. The hashing code has a portable engine and, on some machines, one using
 * processor instructions; on_each_engine repeats a test on both. The engine choice is shared by
 * the whole program, so each run puts it back, and the test of the starting engine depends on
 * that. The last test makes the provider behind sha256_hex fail.
 */
#include "common/bytes/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes/hex.h"
#include "platform/fault.h"

namespace {

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180-4 examples and padding-boundary lengths.
std::vector<Vector> vectors() {
    // Padding adds one marker byte and an 8-byte length. 55 bytes just fit into one block, 55 + 1
    // + 8 = 64, while 56 need a second block and 64 a second one that holds padding alone.
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

// Runs body once on each compression function this machine has, then puts
// back the one chosen at start.
template <class Body>
void on_each_engine(Body body) {
    const qv::Sha256Engine chosen = qv::sha256_engine();
    std::vector<qv::Sha256Engine> engines = {qv::Sha256Engine::portable};
    if (qv::sha256_cpu_available()) engines.push_back(qv::Sha256Engine::cpu);
    for (auto e : engines) {
        ASSERT_TRUE(qv::sha256_use(e));
        // Reading the engine back proves that the switch took effect; otherwise the body could run
        // twice on the same code unnoticed.
        ASSERT_EQ(qv::sha256_engine(), e);
        SCOPED_TRACE(e == qv::Sha256Engine::cpu ? "SHA instructions" : "portable");
        body();
    }
    qv::sha256_use(chosen);
}

TEST(Sha256, KnownAnswersInEveryForm) {
    on_each_engine([] {
        for (const auto& v : vectors()) {
            SCOPED_TRACE(v.name);
            EXPECT_EQ(qv::sha256_hex_own(v.message), v.digest);
            EXPECT_EQ(qv::sha256_hex(v.message), v.digest);
        }
    });
}

TEST(Sha256, StartsOnTheCpuInstructionsWherePresent) {
    EXPECT_EQ(qv::sha256_engine(),
              qv::sha256_cpu_available() ? qv::Sha256Engine::cpu : qv::Sha256Engine::portable);
}

TEST(Sha256, UnevenChunksMatchOneShot) {
    std::string message(1000, '\0');
    // Neighbouring 64-byte blocks differ, since 64 * 7 = 448 is not a multiple of 256, so two such
    // blocks taken in the wrong order change the digest.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 3);
    on_each_engine([&] {
        const std::string whole = qv::sha256_hex_own(message);
        // The sizes lie around the 64-byte block, so pieces end just before, on and just after a
        // block border. The last piece may be shorter, as substr stops at the end: with 127 it has
        // 1000 - 889 = 111 bytes.
        for (std::size_t chunk : {1u, 63u, 64u, 65u, 127u, 200u}) {
            qv::Sha256 h;
            for (std::size_t at = 0; at < message.size(); at += chunk) {
                h.update(std::string_view(message).substr(at, chunk));
            }
            EXPECT_EQ(h.finish_hex(), whole) << chunk;
        }
    });
}

TEST(Sha256, FinishResetsForTheNextMessage) {
    qv::Sha256 h;
    h.update(std::string_view("some earlier message that spans more than one block......................"));
    (void)h.finish_hex();
    h.update(std::string_view("abc"));
    EXPECT_EQ(h.finish_hex(), qv::sha256_hex_own(std::string_view("abc")));
    // No update came since the last finish, so this is the digest of the empty message and not
    // "abc" again.
    EXPECT_EQ(h.finish_hex(), qv::sha256_hex_own(std::string_view("")));
}

TEST(Sha256, AgreesWithOpenSslForEveryLengthUpTo300) {
    std::vector<std::uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 17);
    on_each_engine([&] {
        for (std::size_t len = 0; len <= bytes.size(); ++len) {
            std::uint8_t theirs[32];
            unsigned int n = 0;
            ASSERT_EQ(EVP_Digest(bytes.data(), len, theirs, &n, EVP_sha256(), nullptr), 1);
            EXPECT_EQ(qv::sha256_hex_own(std::span(bytes.data(), len)), qv::hex_lower(theirs, 32)) << len;
        }
    });
}

TEST(Sha256, ProviderFailureGivesEmptyTextNotZeros) {
    qvplat::fault::set("hash.sha256", 1);
    const std::string failed = qv::sha256_hex(std::string_view("abc"));
    // Cleared before the last call, which has to hash normally again, and so that no later test
    // meets the fault.
    qvplat::fault::clear_all();
    EXPECT_EQ(failed, "");
    // The empty text fails the digest check, so a failed hash cannot pass for a real one.
    EXPECT_FALSE(qv::is_hex64(failed));
    EXPECT_EQ(qv::sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

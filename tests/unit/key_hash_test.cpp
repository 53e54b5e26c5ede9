// The keyed hash: SipHash as its authors publish it, and a run's keys
// hashed in every kind of vector the processor has as one key at a time.
#include "key_hash.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <span>
#include <vector>

namespace {

// SipHash-2-4's 64-bit outputs for the key 00 01 .. 0f and the messages
// 00 01 .. (n - 1), n from 0 to 63, from its authors' reference vectors;
// and SipHash-1-3's under the key of zeros as CPython 3.11's hash of bytes
// computes it (PYTHONHASHSEED=0), n from 1 to 40, and for the empty
// message (which CPython does not hash) as another implementation's tests
// publish it. Both round counts run the
// index's code.
constexpr std::uint64_t siphash_2_4_vectors[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
    0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
    0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
    0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
    0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
    0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
    0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
    0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
    0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
    0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};
constexpr std::uint64_t siphash_1_3_zero_key_vectors[41] = {
    0xd1fba762150c532c, 0x68a914128e01e473, 0x010bac45c41e3669, 0x4d4c9a4a8ef6e0ad, 0x7cc43f98813e4dbd,
    0x5abe2169dff36275, 0xe3c25f87624f1cdb, 0x2f098ab0c751325a, 0xead411e67ebe2eea, 0x75927f9d95124362,
    0xaf9f77a65ab51a1d, 0xfe64ce8b6617fcff, 0xa6baf4fb0f9fe1c2, 0xa0cf3211850f8e0d, 0x7f86049379fbfe67,
    0xf30eb725bb91c9ea, 0x8972188433a5c5b7, 0x4883c49a2c009c1d, 0xadc2c0b63044067d, 0x091f4a3329f87d19,
    0x639e355ae68c0100, 0xb17bef2cb5213239, 0xf8aeb1066236ccfe, 0x37332b1389daa4ff, 0x31185a47af932f3a,
    0xebf352e82ae23e2f, 0xed36ff242fe478b2, 0x2454d97d299299df, 0x8cd57fe8130d0ac7, 0xbe98eb2faf0a0e85,
    0xd427c34ee09470c6, 0x169739443111d49b, 0x31ef8061c910629b, 0x7fb71d24dfa4c9f6, 0x92771f49e836d389,
    0x3c393cf6f0853bc3, 0xac77921fcc642bd3, 0x422a9751192ff266, 0xc680ae8a8c584ddf, 0x6c76b6d34bb6d26b,
    0x95bc321ab41d8206,
};

TEST(key_hash, siphash_gives_the_published_outputs)
{
    std::vector<std::uint8_t> message(64);
    for (std::size_t i = 0; i < message.size(); i++)
        message[i] = static_cast<std::uint8_t>(i);
    const std::array<std::uint64_t, 2> counting{0x0706050403020100, 0x0f0e0d0c0b0a0908}, zeros{0, 0};
    for (std::size_t n = 0; n < std::size(siphash_2_4_vectors); n++)
        EXPECT_EQ(siphash(2, 4, counting, std::span(message).first(n)), siphash_2_4_vectors[n])
            << n << " bytes";
    for (std::size_t n = 0; n < std::size(siphash_1_3_zero_key_vectors); n++)
        EXPECT_EQ(siphash(1, 3, zeros, std::span(message).first(n)), siphash_1_3_zero_key_vectors[n])
            << n << " bytes";
}

// A run's keys are hashed in vectors, of whichever kind the processor has
// (a machine may lack AVX-512, or AVX2): each kind gives what flow_hash
// gives, key by key, in each size of group and the single keys after
// them, whatever a key's bytes (all those the hash reads are drawn).
TEST(key_hash, every_kind_of_vector_hashes_as_flow_hash)
{
    draw_hash_key();
    std::mt19937_64 random(7);
    std::vector<flow_key> keys4(77);
    std::vector<flow_key6> keys6(77);
    for (flow_key &key : keys4)
        for (std::size_t i = 0; i < 13; i++)
            key.bytes[i] = static_cast<std::uint8_t>(random());
    for (flow_key6 &key : keys6)
        for (std::size_t i = 0; i < 37; i++)
            key.bytes[i] = static_cast<std::uint8_t>(random());
    const struct {
        const char *name;
        flow_hash_lanes lanes;
    } kinds[] = {{"AVX2", flow_hash_lanes::avx2}, {"AVX-512", flow_hash_lanes::avx512}};
    unsigned kinds_run = 0;
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.name);
        if (flow_hashes(std::span<const flow_key>{}, nullptr, kind.lanes) == -1)
            continue;  // not on this processor
        kinds_run++;
        // 77 keys: two groups of 32, one of 8, one of 4 and one key (AVX2:
        // four groups of 16, one of 8, one of 4, one key); 12: 8 and 4; 3:
        // one key at a time.
        for (std::size_t count : {std::size_t{77}, std::size_t{3}, std::size_t{12}}) {
            SCOPED_TRACE(count);
            std::vector<std::uint64_t> out4(count, 0), out6(count, 0);
            ASSERT_EQ(flow_hashes(std::span(keys4).first(count), out4.data(), kind.lanes), 0);
            ASSERT_EQ(flow_hashes(std::span(keys6).first(count), out6.data(), kind.lanes), 0);
            for (std::size_t i = 0; i < count; i++) {
                EXPECT_EQ(out4[i], flow_hash(keys4[i])) << i;
                EXPECT_EQ(out6[i], flow_hash(keys6[i])) << i;
            }
        }
    }
    if (kinds_run == 0)
        GTEST_SKIP() << "no AVX2 here: a run's keys are hashed one at a time";
}

}  // namespace

/*
 * Checks the ChaCha pieces: the block function against a published 20-round vector, key expansion
 * from a seed through PCG32, the 12-round stream that ChaChaRng draws, and keys taken from system
 * entropy.
 */
#include "serve/worker/chacha_rng.h"

#include <gtest/gtest.h>

#include <set>

namespace parvelin::serve {
namespace {

// Reads two hex digits per key byte, so the string must hold at least twice key.size() digits.
ChaChaKey key_of_hex(std::string_view hex) {
  ChaChaKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

// The published 20-round block test: key 00..1f, counter 1, nonce 00000009 0000004a 00000000.
TEST(ChaChaBlock, TwentyRoundsMatchPublishedVector) {
  ChaChaState input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // Key words are little-endian packs of bytes 4i to 4i+3, so i = 1 gives 0x07060504.
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t b = 4 * i;
    input[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  // Word 12 is the block counter and words 13 to 15 are the nonce.
  input[12] = 1;
  input[13] = 0x09000000;
  input[14] = 0x4a000000;
  input[15] = 0;
  const ChaChaState expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(input, 20), expected);
}

// Reference values computed independently from the PCG32 (XSH RR) definition.
TEST(ChaChaKey, SeedExpandsThroughPcg32) {
  struct Case {
    uint64_t seed;
    std::string_view key_hex;
  };
  const Case cases[] = {
      {42, "a48fa17b58323d0aeab8a1cc690114b82b8cc87518b4f7548d446ea1e4df20f2"},
      {0, "ecf273f981b5cd4587f0467306ad6cadd0d0a3e33317e767f29bea72d78a7dfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chacha_key_from_seed(c.seed), key_of_hex(c.key_hex)) << "seed " << c.seed;
  }
}

// Words 0..3 come from block 0, words 64..65 from block 4: the second buffer of four blocks
// continues the counter where the first left off.
TEST(ChaChaRng, TwelveRoundStreamOfSeed42) {
  ChaChaRng rng(chacha_key_from_seed(42));
  std::vector<uint32_t> words;
  // A block is sixteen words and a buffer is four blocks, so word 64 forces a refill. That leaves
  // the counter at 8 after two buffers.
  for (int i = 0; i < 66; ++i) words.push_back(rng.next_u32());
  EXPECT_EQ(words[0], 0x222724a2u);
  EXPECT_EQ(words[1], 0x86cc7763u);
  EXPECT_EQ(words[2], 0x3fad517du);
  EXPECT_EQ(words[3], 0x8af00a13u);
  EXPECT_EQ(words[64], 0xee66b7a9u);
  EXPECT_EQ(words[65], 0xec0619b0u);
  EXPECT_EQ(rng.block_counter(), 8u);
}

TEST(ChaChaKey, EntropyKeysDiffer) {
  // The set drops duplicates, so a size of 4 means four distinct keys.
  std::set<ChaChaKey> keys;
  for (int i = 0; i < 4; ++i) {
    auto key = chacha_key_from_entropy();
    ASSERT_TRUE(key.has_value());
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 4u);
}

}  // namespace
}  // namespace parvelin::serve

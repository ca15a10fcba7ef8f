/*
 * Implements the ChaCha block function and the generator built on it, with two ways to get its
 * key: expanded from a 64-bit seed, so a seeded run repeats, or read from the operating system.
 * The generator keeps a base state of constants, key and stream. Each refill computes four blocks
 * from consecutive counter values into a 64-word buffer, and next_u32 hands those words out one by
 * one.
 */
#include "serve/worker/chacha_rng.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>

#include "common/os_error.h"

namespace parvelin::serve {
namespace {

void quarter_round(ChaChaState& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

ChaChaState chacha_block(const ChaChaState& input, int rounds) {
  ChaChaState x = input;
  // Each pass is one double round, four column quarter rounds then four diagonal ones, so kRounds
  // 12 runs six passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += input[i];
  return x;
}

ChaChaKey chacha_key_from_seed(uint64_t seed) {
  constexpr uint64_t kMultiplier = 6364136223846793005ULL;
  constexpr uint64_t kIncrement = 11634580027462260723ULL;
  ChaChaKey key{};
  uint64_t state = seed;
  for (std::size_t word = 0; word < 8; ++word) {
    state = state * kMultiplier + kIncrement;
    auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    uint32_t out = std::rotr(xorshifted, static_cast<int>(state >> 59));
    for (std::size_t b = 0; b < 4; ++b) key[word * 4 + b] = static_cast<uint8_t>(out >> (8 * b));
  }
  return key;
}

Expected<ChaChaKey> chacha_key_from_entropy() {
  ChaChaKey key{};
  std::size_t filled = 0;
  while (filled < key.size()) {
    // getrandom may fill fewer bytes than asked, or be interrupted before filling any, so the loop
    // asks again for the remainder.
    ssize_t got = getrandom(key.data() + filled, key.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("from_entropy failed: " + os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return key;
}

ChaChaRng::ChaChaRng(const ChaChaKey& key, uint64_t stream) {
  base_[0] = 0x61707865;  // "expand 32-byte k"
  base_[1] = 0x3320646e;
  base_[2] = 0x79622d32;
  base_[3] = 0x6b206574;
  for (std::size_t i = 0; i < 8; ++i) base_[4 + i] = load_le32(key.data() + 4 * i);
  // Words 12 and 13 stay zero here; refill writes the block counter into them.
  base_[14] = static_cast<uint32_t>(stream);
  base_[15] = static_cast<uint32_t>(stream >> 32);
}

uint32_t ChaChaRng::next_u32() {
  if (index_ >= buffer_.size()) refill();
  return buffer_[index_++];
}

void ChaChaRng::refill() {
  for (std::size_t block = 0; block < kBufferBlocks; ++block) {
    ChaChaState input = base_;
    input[12] = static_cast<uint32_t>(counter_);
    input[13] = static_cast<uint32_t>(counter_ >> 32);
    ChaChaState out = chacha_block(input, kRounds);
    // Block b fills words 16*b to 16*b+15, so one refill yields 64 words and advances the counter
    // by 4.
    for (std::size_t i = 0; i < 16; ++i) buffer_[block * 16 + i] = out[i];
    ++counter_;
  }
  index_ = 0;
}

}  // namespace parvelin::serve

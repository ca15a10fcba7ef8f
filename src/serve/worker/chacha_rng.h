// The sampler's random stream: a ChaCha generator with a 256-bit key, a 64-bit block counter
// starting at 0 and a 64-bit stream number, producing words four blocks at a time.
#pragma once

#include <array>
#include <cstdint>

#include "common/error.h"

namespace parvelin::serve {

using ChaChaKey = std::array<uint8_t, 32>;
using ChaChaState = std::array<uint32_t, 16>;

// One block: `rounds` rounds (two per double round) over `input`, then the input added back.
ChaChaState chacha_block(const ChaChaState& input, int rounds);

// The 32-byte key of a 64-bit seed: eight PCG32 (XSH RR) outputs, each stored little-endian.
ChaChaKey chacha_key_from_seed(uint64_t seed);

// 32 bytes from the operating system's random source, or "from_entropy failed: {}".
Expected<ChaChaKey> chacha_key_from_entropy();

class ChaChaRng {
 public:
  static constexpr int kRounds = 12;
  static constexpr int kBufferBlocks = 4;

  explicit ChaChaRng(const ChaChaKey& key, uint64_t stream = 0);

  uint32_t next_u32();
  // Blocks generated so far; every block consumes one counter value.
  uint64_t block_counter() const { return counter_; }

 private:
  void refill();

  ChaChaState base_{};  // constants, key and stream; the counter words are set per block
  uint64_t counter_ = 0;
  std::array<uint32_t, 16 * kBufferBlocks> buffer_{};
  std::size_t index_ = 16 * kBufferBlocks;  // empty buffer: the first draw generates
};

}  // namespace parvelin::serve

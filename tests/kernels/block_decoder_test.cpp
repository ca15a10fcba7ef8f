// The block decoders shared by every quantised kernel, checked on the host against the
// independent numpy reference of the GGML formats.
#include <gtest/gtest.h>

#include <cstring>

#include "kernels/quant_blocks.h"
#include "kernels/quant_test_support.h"
#include "storage/ggml_blocks.h"

namespace parvelin::kernels {
namespace {

using quant_testing::numpy_reference;
using quant_testing::random_blocks;

// Names the numpy reference operation and gives the block size, the byte offsets of the
// half-precision scale fields handed to random_blocks, and a decoder returning element i of one
// block.
struct DecoderCase {
  const char* reference_op;
  int block_bytes;
  std::initializer_list<int> half_offsets;
  float (*decode)(const uint8_t*, int);
  int block_elements;
};

TEST(BlockDecoders, EveryFormatDecodesLikeTheReference) {
  const DecoderCase cases[] = {
      {"q2_k", kQ2KBlockBytes, {q2k::kD, q2k::kDmin}, q2k_value, 256},
      {"q4_k", kQ4KBlockBytes, {q4k::kD, q4k::kDmin}, q4k_value, 256},
      {"q5_k", kQ5KBlockBytes, {q5k::kD, q5k::kDmin}, q5k_value, 256},
      {"q6_k", kQ6KBlockBytes, {q6k::kD}, q6k_value, 256},
      {"q8_0_blocks", kQ8_0BlockBytes, {q8_0::kD}, q8_0_value, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference_op);
    const size_t blocks = 6;
    const auto data = random_blocks(blocks, c.block_bytes, c.half_offsets, 7);
    // The reference returns raw bytes, four per decoded float.
    const auto raw = numpy_reference(c.reference_op, data.data(), data.size());
    // For the 256-element formats this is 6 * 256 * 4 = 6144 bytes.
    ASSERT_EQ(raw.size(), blocks * c.block_elements * 4);
    for (size_t b = 0; b < blocks; ++b) {
      for (int i = 0; i < c.block_elements; ++i) {
        const float want = load_f32(&raw[(b * c.block_elements + i) * 4]);
        // Exact equality rather than a tolerance: the decoder must reproduce the reference's float
        // bit for bit.
        ASSERT_EQ(c.decode(&data[b * c.block_bytes], i), want) << "block " << b << " element " << i;
      }
    }
  }
}

// The device decoders and the engine's CPU decoders must agree bit for bit, so that a CPU
// reference path and the GPU path see the same weights.
TEST(BlockDecoders, AgreeWithTheCpuDecodersBitForBit) {
  // Like DecoderCase, plus a CPU decoder that fills one whole block of floats at a time.
  struct Case {
    const char* name;
    int block_bytes;
    std::initializer_list<int> half_offsets;
    float (*decode)(const uint8_t*, int);
    void (*cpu)(const uint8_t*, float*);
    int block_elements;
  };
  const Case cases[] = {
      {"q2_k", kQ2KBlockBytes, {q2k::kD, q2k::kDmin}, q2k_value, ggml_blocks::dequantize_q2_k, 256},
      {"q4_k", kQ4KBlockBytes, {q4k::kD, q4k::kDmin}, q4k_value, ggml_blocks::dequantize_q4_k, 256},
      {"q5_k", kQ5KBlockBytes, {q5k::kD, q5k::kDmin}, q5k_value, ggml_blocks::dequantize_q5_k, 256},
      {"q6_k", kQ6KBlockBytes, {q6k::kD}, q6k_value, ggml_blocks::dequantize_q6_k, 256},
      {"q8_0", kQ8_0BlockBytes, {q8_0::kD}, q8_0_value, ggml_blocks::dequantize_q8_0, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = random_blocks(16, c.block_bytes, c.half_offsets, 23);
    std::vector<float> cpu(c.block_elements);
    for (size_t b = 0; b < 16; ++b) {
      // Decodes the whole block once; each element is then compared with the per-element device
      // decoder.
      c.cpu(&data[b * c.block_bytes], cpu.data());
      for (int i = 0; i < c.block_elements; ++i) {
        ASSERT_EQ(c.decode(&data[b * c.block_bytes], i), cpu[i])
            << "block " << b << " element " << i;
      }
    }
  }
}

// With d = -0.125 and quant -7 at index 5, the product is 0.875. Index 6 keeps quant 0, so it
// yields zero times a negative scale.
TEST(BlockDecoders, Q8KValueIsQuantTimesScale) {
  std::vector<uint8_t> block(kQ8KBlockBytes, 0);
  const float d = -0.125f;
  std::memcpy(&block[q8k::kD], &d, 4);
  block[q8k::kQs + 5] = static_cast<uint8_t>(int8_t{-7});
  EXPECT_EQ(q8k_value(block.data(), 5), 0.875f);
  EXPECT_EQ(q8k_value(block.data(), 6), -0.0f);
}

}  // namespace
}  // namespace parvelin::kernels

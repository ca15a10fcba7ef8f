/*
 * Turns packed tensor bytes into f32 values. The public entry points check the type, the output
 * length and the exact input length before any write. decode_blocks then dispatches once to a
 * per-element half-float loop, a plain copy or a per-block dequantiser. decode_to_f32_vec
 * validates the input first and only then allocates the vector it hands to decode_to_f32.
 */
#include "storage/decode.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "storage/fp4_layout.h"
#include "storage/ggml_blocks.h"
#include "storage/half.h"

namespace parvelin {
namespace {

// Little-endian whatever the host byte order.
uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

template <class BlockFn>
void for_each_block(const uint8_t* in, uint64_t blocks, uint64_t block_bytes, uint64_t block_values,
                    float* out, BlockFn decode_block) {
  // Block k reads from k times the block byte size and writes from k times the values per block.
  // The exact input length and output length checks guarantee room for every block on both sides.
  for (uint64_t k = 0; k < blocks; ++k) decode_block(in + k * block_bytes, out + k * block_values);
}

// The 16 code bytes of a ROCmFP4 block: each half's 16 possible values are worked out once.
void decode_fp4_codes(const uint8_t* codes, float low_scale, float high_scale, float* y) {
  float low[16], high[16];
  // Example: code 0xB has the sign bit set and magnitude code 3, so it maps to -3 x scale; code 5
  // maps to 2 x 5 - 4 = 6 x scale.
  for (uint32_t c = 0; c < 16; ++c) {
    low[c] = fp4::signed_value(c, fp4::rocmfp4_magnitude(c) * low_scale);
    high[c] = fp4::signed_value(c, fp4::rocmfp4_magnitude(c) * high_scale);
  }
  for (uint32_t j = 0; j < fp4::kCodeBytes; ++j) {
    // Byte j carries element j in its low nibble, scaled by byte 16, and element j + 16 in its
    // high nibble, scaled by byte 17, or by byte 16 again for ROCmFP4_FAST.
    y[j] = low[codes[j] & 0x0Fu];
    y[j + 16] = high[codes[j] >> 4];
  }
}

// Dispatches once per call, then runs one tight loop over the blocks.
void decode_blocks(GgmlType type, const uint8_t* in, uint64_t n, float* out) {
  const uint64_t bb = ggml_block_bytes(type);
  const uint64_t bv = ggml_block_elements(type);
  // check_input has already refused an n that is not a whole number of blocks, so this division
  // leaves no remainder.
  const uint64_t blocks = n / bv;
  switch (type) {
    case GgmlType::F32:
      // Guarded because an empty input may have a null data pointer, and memcpy with a null
      // pointer is undefined even for zero bytes.
      if (n != 0) std::memcpy(out, in, n * 4);
      return;
    case GgmlType::F16:
      for (uint64_t i = 0; i < n; ++i) out[i] = half_to_float(load_u16(in + 2 * i));
      return;
    case GgmlType::BF16:
      for (uint64_t i = 0; i < n; ++i) out[i] = bf16_to_float(load_u16(in + 2 * i));
      return;
    case GgmlType::Q5_0:
      return for_each_block(in, blocks, bb, bv, out, ggml_blocks::dequantize_q5_0);
    case GgmlType::Q8_0:
      return for_each_block(in, blocks, bb, bv, out, ggml_blocks::dequantize_q8_0);
    case GgmlType::Q2_K:
      return for_each_block(in, blocks, bb, bv, out, ggml_blocks::dequantize_q2_k);
    case GgmlType::Q4_K:
      return for_each_block(in, blocks, bb, bv, out, ggml_blocks::dequantize_q4_k);
    case GgmlType::Q5_K:
      return for_each_block(in, blocks, bb, bv, out, ggml_blocks::dequantize_q5_k);
    case GgmlType::Q6_K:
      return for_each_block(in, blocks, bb, bv, out, ggml_blocks::dequantize_q6_k);
    case GgmlType::ROCmFP4:
      return for_each_block(in, blocks, bb, bv, out, [](const uint8_t* b, float* y) {
        decode_fp4_codes(b, fp4::rocmfp4_scale(b[16]), fp4::rocmfp4_scale(b[17]), y);
      });
    case GgmlType::ROCmFP4_FAST:
      return for_each_block(in, blocks, bb, bv, out, [](const uint8_t* b, float* y) {
        const float scale = fp4::rocmfp4_scale(b[16]);
        decode_fp4_codes(b, scale, scale, y);
      });
    default:
      return;  // refused before decoding starts
  }
}

Expected<void> check_input(GgmlType type, std::span<const uint8_t> input, uint64_t n) {
  // Yields none when n is not a whole number of blocks or the byte length overflows. Otherwise it
  // gives the packed size, which the input must match byte for byte.
  auto packed = ggml_packed_byte_len(type, n);
  if (!packed) {
    return fail("gguf: element count " + std::to_string(n) + " is not a complete " +
                ggml_type_name(type) + " block or byte length overflows");
  }
  if (input.size() != *packed) {
    return fail("gguf: " + ggml_type_name(type) + " input is " + std::to_string(input.size()) +
                " bytes, expected " + std::to_string(*packed) + " for " + std::to_string(n) +
                " elements");
  }
  return {};
}

}  // namespace

// Must list exactly the types decode_blocks handles, since decode_blocks writes nothing for any
// other type.
bool is_decodable(GgmlType type) {
  switch (type) {
    case GgmlType::F32:
    case GgmlType::F16:
    case GgmlType::BF16:
    case GgmlType::Q5_0:
    case GgmlType::Q8_0:
    case GgmlType::Q2_K:
    case GgmlType::Q4_K:
    case GgmlType::Q5_K:
    case GgmlType::Q6_K:
    case GgmlType::ROCmFP4:
    case GgmlType::ROCmFP4_FAST:
      return true;
    default:
      return false;
  }
}

Expected<void> decode_to_f32(GgmlType type, std::span<const uint8_t> input, uint64_t n,
                             std::span<float> out) {
  if (!is_decodable(type))
    return fail("gguf: f32 decoding is not implemented for " + ggml_type_name(type));
  // The output must hold exactly n values; a longer span is refused rather than partly filled.
  if (out.size() != n) {
    return fail("gguf: decoded output length " + std::to_string(out.size()) +
                " does not match element count " + std::to_string(n));
  }
  auto checked = check_input(type, input, n);
  if (!checked) return checked;
  decode_blocks(type, input.data(), n, out.data());
  return {};
}

Expected<std::vector<float>> decode_to_f32_vec(GgmlType type, std::span<const uint8_t> input,
                                               uint64_t n) {
  if (!is_decodable(type))
    return fail("gguf: f32 decoding is not implemented for " + ggml_type_name(type));
  // The input must describe n values before n values are reserved, so that a damaged count
  // cannot make the decoder claim memory the input could never fill.
  auto checked = check_input(type, input, n);
  if (!checked) return unexpected(std::move(checked).error());
  std::vector<float> values;
  try {
    // Where size_t is narrower than 64 bits, resize would take a truncated count; this check turns
    // that case into the same allocation error.
    if (n > values.max_size()) throw std::length_error("too many values");
    values.resize(n);
  } catch (const std::exception&) {
    return fail("gguf: cannot allocate " + std::to_string(n) + " decoded f32 values");
  }
  auto decoded = decode_to_f32(type, input, n, values);
  if (!decoded) return unexpected(std::move(decoded).error());
  return values;
}

}  // namespace parvelin

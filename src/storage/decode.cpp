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

std::string name_of(GgmlType type) { return std::string(ggml_type_name(type)); }

void decode_blocks(GgmlType type, const uint8_t* in, uint64_t n, float* out) {
  const uint64_t block_bytes = ggml_block_bytes(type);
  const uint64_t block_values = ggml_block_elements(type);
  const uint64_t blocks = n / block_values;
  for (uint64_t k = 0; k < blocks; ++k, in += block_bytes, out += block_values) {
    switch (type) {
      case GgmlType::F32:
        std::memcpy(out, in, 4);
        break;
      case GgmlType::F16:
        out[0] = half_to_float(static_cast<uint16_t>(in[0] | in[1] << 8));
        break;
      case GgmlType::BF16:
        out[0] = bf16_to_float(static_cast<uint16_t>(in[0] | in[1] << 8));
        break;
      case GgmlType::Q5_0:
        ggml_blocks::dequantize_q5_0(in, out);
        break;
      case GgmlType::Q8_0:
        ggml_blocks::dequantize_q8_0(in, out);
        break;
      case GgmlType::Q2_K:
        ggml_blocks::dequantize_q2_k(in, out);
        break;
      case GgmlType::Q4_K:
        ggml_blocks::dequantize_q4_k(in, out);
        break;
      case GgmlType::Q5_K:
        ggml_blocks::dequantize_q5_k(in, out);
        break;
      case GgmlType::Q6_K:
        ggml_blocks::dequantize_q6_k(in, out);
        break;
      case GgmlType::ROCmFP4:
        for (uint32_t i = 0; i < fp4::kBlockValues; ++i) out[i] = fp4::rocmfp4_value(in, i);
        break;
      case GgmlType::ROCmFP4_FAST:
        for (uint32_t i = 0; i < fp4::kBlockValues; ++i) out[i] = fp4::rocmfp4_fast_value(in, i);
        break;
      default:
        return;  // refused before decoding starts
    }
  }
}

Expected<void> check_input(GgmlType type, std::span<const uint8_t> input, uint64_t n) {
  auto packed = ggml_packed_byte_len(type, n);
  if (!packed) {
    return fail("gguf: element count " + std::to_string(n) + " is not a complete " + name_of(type) +
                " block or byte length overflows");
  }
  if (input.size() != *packed) {
    return fail("gguf: " + name_of(type) + " input is " + std::to_string(input.size()) +
                " bytes, expected " + std::to_string(*packed) + " for " + std::to_string(n) +
                " elements");
  }
  return {};
}

}  // namespace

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
    return fail("gguf: f32 decoding is not implemented for " + name_of(type));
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
    return fail("gguf: f32 decoding is not implemented for " + name_of(type));
  // The input must describe n values before n values are reserved, so that a damaged count
  // cannot make the decoder claim memory the input could never fill.
  auto checked = check_input(type, input, n);
  if (!checked) return unexpected(std::move(checked).error());
  std::vector<float> values;
  try {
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

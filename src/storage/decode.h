// Decoding of tensor bytes to f32 for the eleven decodable types: F32, F16, BF16, Q5_0, Q8_0,
// Q2_K, Q4_K, Q5_K, Q6_K (the published GGML block formats with their reference
// dequantisation), ROCmFP4 and ROCmFP4_FAST (storage/fp4_layout.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "storage/ggml_type.h"

namespace parvelin {

bool is_decodable(GgmlType type);

// Every check comes before the first value is written: a refused call leaves out untouched.
Expected<void> decode_to_f32(GgmlType type, std::span<const uint8_t> input, uint64_t n,
                             std::span<float> out);

Expected<std::vector<float>> decode_to_f32_vec(GgmlType type, std::span<const uint8_t> input,
                                               uint64_t n);

}  // namespace parvelin

// Reference dequantisation of one block of each decodable GGML format. The arithmetic is in f32
// with one rounding per operation and in the published order, so results match other faithful
// implementations bit for bit (this file is compiled without floating-point contraction).
#pragma once

#include <cstdint>

namespace parvelin::ggml_blocks {

void dequantize_q5_0(const uint8_t* block, float* out);  // 32 values, 22 bytes
void dequantize_q8_0(const uint8_t* block, float* out);  // 32 values, 34 bytes
void dequantize_q2_k(const uint8_t* block, float* out);  // 256 values, 84 bytes
void dequantize_q4_k(const uint8_t* block, float* out);  // 256 values, 144 bytes
void dequantize_q5_k(const uint8_t* block, float* out);  // 256 values, 176 bytes
void dequantize_q6_k(const uint8_t* block, float* out);  // 256 values, 210 bytes

}  // namespace parvelin::ggml_blocks

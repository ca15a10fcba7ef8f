#include "runtime/native_cpu.h"

#include "storage/decode.h"
#include "storage/half.h"

namespace {

using parvelin::GgmlType;

constexpr int64_t kMaxValues = int64_t{1} << 61;

void dequantize_whole_blocks(GgmlType type, const uint8_t* src, float* dst, int64_t n) noexcept {
  try {
    const auto block_values = static_cast<int64_t>(parvelin::ggml_block_elements(type));
    if (n < 0 || src == nullptr || dst == nullptr || n < block_values || n >= kMaxValues) return;
    const auto m = static_cast<uint64_t>(n - n % block_values);
    const uint64_t bytes =
        m / static_cast<uint64_t>(block_values) * parvelin::ggml_block_bytes(type);
    (void)parvelin::decode_to_f32(type, std::span<const uint8_t>(src, bytes), m,
                                  std::span<float>(dst, m));
  } catch (...) {
    // Nothing escapes to GPU host code; the decoder cannot fail once the checks above pass.
  }
}

}  // namespace

extern "C" {

void native_dequantize_q4_k(const uint8_t* src, float* dst, int64_t n) {
  dequantize_whole_blocks(GgmlType::Q4_K, src, dst, n);
}
void native_dequantize_q5_0(const uint8_t* src, float* dst, int64_t n) {
  dequantize_whole_blocks(GgmlType::Q5_0, src, dst, n);
}
void native_dequantize_q5_k(const uint8_t* src, float* dst, int64_t n) {
  dequantize_whole_blocks(GgmlType::Q5_K, src, dst, n);
}
void native_dequantize_q6_k(const uint8_t* src, float* dst, int64_t n) {
  dequantize_whole_blocks(GgmlType::Q6_K, src, dst, n);
}
void native_dequantize_q8_0(const uint8_t* src, float* dst, int64_t n) {
  dequantize_whole_blocks(GgmlType::Q8_0, src, dst, n);
}

float native_half_to_float(uint16_t bits) { return parvelin::half_to_float(bits); }

void native_cpu_top_k(const float* scores, int64_t n, int32_t k, int32_t* ids, float* values) {
  if (k <= 0 || ids == nullptr || values == nullptr) return;
  constexpr float kEmpty = -1e30f;
  for (int32_t i = 0; i < k; ++i) ids[i] = -1, values[i] = kEmpty;
  if (n <= 0 || scores == nullptr || n >= kMaxValues) return;
  for (int64_t i = 0; i < n; ++i) {
    const float x = scores[i];
    int32_t p = k;
    while (p > 0 && x > values[p - 1]) --p;  // strictly greater: earlier equal scores stay ahead
    if (p == k) continue;
    for (int32_t j = k - 1; j > p; --j) ids[j] = ids[j - 1], values[j] = values[j - 1];
    ids[p] = static_cast<int32_t>(i);
    values[p] = x;
  }
}

}  // extern "C"

#include "synth/k_quant_matrix.h"

#include <algorithm>
#include <cmath>

namespace parvelin::synth {
namespace {

// One Q4_K (4-bit codes) or Q5_K (5-bit codes, their fifth bits in 32 bytes before the low
// nibbles) matrix with random codes and 6-bit scales and mins: values d * sc * q - dmin * m, each
// group's min near the mean of its codes (at most 63) so that the values lean towards zero.
std::vector<uint8_t> q45k_matrix(SeededRng& rng, GgmlType type, uint64_t values, float d,
                                 float dmin) {
  const bool five = type == GgmlType::Q5_K;
  const double mean_code = five ? 15.5 : 7.5;
  std::vector<uint8_t> out;
  out.reserve(*ggml_packed_byte_len(type, values));
  for (uint64_t b = 0; b < values / 256; ++b) {
    uint8_t sc[8], mn[8];
    for (int j = 0; j < 8; ++j) {
      sc[j] = static_cast<uint8_t>(8 + rng.next() % 56);
      const double centred = mean_code * d * sc[j] / dmin + 1.5 * rng.uniform();
      mn[j] = static_cast<uint8_t>(std::clamp(std::lround(centred), 0l, 63l));
    }
    put_f16(out, d);
    put_f16(out, dmin);
    uint8_t scales[12] = {};
    for (int j = 0; j < 4; ++j) {
      scales[j] = static_cast<uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6));
      scales[j + 4] = static_cast<uint8_t>(mn[j] | ((mn[j + 4] >> 4) << 6));
      scales[j + 8] = static_cast<uint8_t>((sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4));
    }
    out.insert(out.end(), scales, scales + 12);
    for (int i = 0; i < (five ? 160 : 128); ++i) out.push_back(static_cast<uint8_t>(rng.next()));
  }
  return out;
}

// One Q6_K matrix: random 6-bit codes (low nibbles, then high bit pairs), sixteen signed 8-bit
// scales, then d; values d * sc * (q - 32), centred on zero.
std::vector<uint8_t> q6k_matrix(SeededRng& rng, uint64_t values, float d) {
  std::vector<uint8_t> out;
  out.reserve(*ggml_packed_byte_len(GgmlType::Q6_K, values));
  for (uint64_t b = 0; b < values / 256; ++b) {
    for (int i = 0; i < 192; ++i) out.push_back(static_cast<uint8_t>(rng.next()));
    for (int j = 0; j < 16; ++j) {
      const auto scale = static_cast<int8_t>((8 + rng.next() % 56) * (rng.next() % 2 ? 1 : -1));
      out.push_back(static_cast<uint8_t>(scale));
    }
    put_f16(out, d);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> k_quant_matrix(SeededRng& rng, GgmlType type, uint64_t values) {
  if (type == GgmlType::Q6_K) return q6k_matrix(rng, values, 0.001f);
  if (type == GgmlType::Q5_K) return q45k_matrix(rng, type, values, 0.002f, 0.031f);
  return q45k_matrix(rng, GgmlType::Q4_K, values, 0.004f, 0.004f);
}

}  // namespace parvelin::synth

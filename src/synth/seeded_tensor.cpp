/*
 * Turns a tensor name and a seed into deterministic pseudo-random values, and packs float values
 * as tensor bytes. seeded_name_hash gives a SeededRng its starting state, and seeded_values draws
 * centre + spread * uniform() per element. encode_dense packs the floats as F32, F16, BF16, Q8_0
 * or Q4_K, and put_f16 writes one f16 low byte first for it and for the K-quant builders.
 */
#include "synth/seeded_tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "gpu/float16_bits.h"

namespace parvelin::synth {

uint64_t SeededRng::next() {
  // The state advances by a fixed step each call and the result is mixed from it, so the n-th
  // value depends only on the starting state and n.
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The top 53 bits scaled by 2^-53 give [0, 1); doubling and subtracting 1 gives [-1, 1), with 2^52
// mapping to 0.
double SeededRng::uniform() { return static_cast<double>(next() >> 11) * 0x1p-53 * 2.0 - 1.0; }

uint64_t seeded_name_hash(const std::string& name, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::vector<float> seeded_values(const std::string& name, uint64_t seed, uint64_t count,
                                 float centre, float spread) {
  SeededRng rng{seeded_name_hash(name, seed)};
  std::vector<float> v(count);
  for (float& x : v) {
    const double raw = centre + spread * rng.uniform();
    // Rounding goes to a multiple of 1/1024, so 0.3 becomes 307/1024 = 0.2998046875; values of
    // magnitude up to 2 are then exact in F16.
    x = static_cast<float>(std::round(raw * 1024.0) / 1024.0);
  }
  return v;
}

void put_f16(std::vector<uint8_t>& out, float v) {
  const uint16_t h = float16::float_to_half_bits(v);
  out.push_back(static_cast<uint8_t>(h & 0xff));
  out.push_back(static_cast<uint8_t>(h >> 8));
}

namespace {

// Q4_K blocks of 256 values: per 32-value group a 6-bit scale and min of the block's two f16
// factors, values d * sc * q - dmin * m with 4-bit codes q. A group's offset is its minimum, or 0
// when every value is positive (the format subtracts only).
void put_q4_k(std::vector<uint8_t>& out, const float* v) {
  float range[8], low[8];
  float top_range = 0.0f, top_low = 0.0f;
  for (int j = 0; j < 8; ++j) {
    const float* g = v + 32 * j;
    const float lo = std::min(0.0f, *std::min_element(g, g + 32));
    low[j] = -lo;
    // range is the 4-bit step: a group from -0.3 to 0.45 has low 0.3 and range 0.75 / 15 = 0.05.
    range[j] = (*std::max_element(g, g + 32) - lo) / 15.0f;
    top_range = std::max(top_range, range[j]);
    top_low = std::max(top_low, low[j]);
  }
  // Dividing the largest step and offset by 63 lets every group's scale and min fit in 6 bits; the
  // factors go through f16 and back so that codes are computed with the values a reader decodes.
  const uint16_t d_bits = float16::float_to_half_bits(top_range / 63.0f);
  const uint16_t dmin_bits = float16::float_to_half_bits(top_low / 63.0f);
  const float d = float16::half_bits_to_float(d_bits), dmin = float16::half_bits_to_float(dmin_bits);
  uint8_t sc[8], mn[8];
  for (int j = 0; j < 8; ++j) {
    sc[j] = static_cast<uint8_t>(d > 0.0f ? std::min(63l, std::lround(range[j] / d)) : 0);
    mn[j] = static_cast<uint8_t>(dmin > 0.0f ? std::min(63l, std::lround(low[j] / dmin)) : 0);
  }
  out.push_back(static_cast<uint8_t>(d_bits & 0xff));
  out.push_back(static_cast<uint8_t>(d_bits >> 8));
  out.push_back(static_cast<uint8_t>(dmin_bits & 0xff));
  out.push_back(static_cast<uint8_t>(dmin_bits >> 8));
  for (int j = 0; j < 4; ++j) {
    // There are twelve scale bytes: four hold sc[0..3] with the top two bits of sc[4..7] in bits 6
    // and 7, four do the same for mn, and four hold the low nibbles of sc[4..7] and mn[4..7].
    out.push_back(static_cast<uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6)));
  }
  for (int j = 0; j < 4; ++j) {
    out.push_back(static_cast<uint8_t>(mn[j] | ((mn[j + 4] >> 4) << 6)));
  }
  for (int j = 0; j < 4; ++j) {
    out.push_back(static_cast<uint8_t>((sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4)));
  }
  const auto code = [&](int i) {
    const int j = i / 32;
    const float step = d * static_cast<float>(sc[j]);
    if (step == 0.0f) return 0l;
    return std::clamp(std::lround((v[i] + dmin * static_cast<float>(mn[j])) / step), 0l, 15l);
  };
  // Each 64 values share 32 bytes: the first 32 in the low nibbles, the next 32 in the high.
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 32; ++i) {
      out.push_back(static_cast<uint8_t>(code(64 * c + i) | (code(64 * c + 32 + i) << 4)));
    }
  }
}

}  // namespace

std::vector<uint8_t> encode_dense(GgmlType type, const std::vector<float>& v) {
  std::vector<uint8_t> out;
  switch (type) {
    case GgmlType::F32:
      out.resize(v.size() * 4);
      std::memcpy(out.data(), v.data(), out.size());
      return out;
    case GgmlType::F16:
      for (float x : v) put_f16(out, x);
      return out;
    case GgmlType::BF16:
      for (float x : v) {
        const uint16_t b = float16::float_to_bf16_bits(x);
        out.push_back(static_cast<uint8_t>(b & 0xff));
        out.push_back(static_cast<uint8_t>(b >> 8));
      }
      return out;
    case GgmlType::Q8_0:
      for (size_t b = 0; b < v.size(); b += 32) {
        float amax = 0.0f;
        for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[b + i]));
        // Each 32 values get an f16 scale of their largest magnitude over 127, then 32 signed
        // codes, so that value maps to ±127; an all-zero block stores d 0 and codes 0.
        const float d = amax / 127.0f;
        const float inv = d != 0.0f ? 1.0f / d : 0.0f;
        put_f16(out, d);
        for (size_t i = 0; i < 32; ++i) {
          out.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(v[b + i] * inv))));
        }
      }
      return out;
    case GgmlType::Q4_K:
      for (size_t b = 0; b + 256 <= v.size(); b += 256) put_q4_k(out, v.data() + b);
      return out;
    default:
      throw std::runtime_error("seeded tensor: no encoder for this tensor type");
  }
}

}  // namespace parvelin::synth

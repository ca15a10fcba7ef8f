#include "synth/seeded_tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "gpu/float16_bits.h"

namespace parvelin::synth {

uint64_t SeededRng::next() {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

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
    x = static_cast<float>(std::round(raw * 1024.0) / 1024.0);
  }
  return v;
}

void put_f16(std::vector<uint8_t>& out, float v) {
  const uint16_t h = float16::float_to_half_bits(v);
  out.push_back(static_cast<uint8_t>(h & 0xff));
  out.push_back(static_cast<uint8_t>(h >> 8));
}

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
        const float d = amax / 127.0f;
        const float inv = d != 0.0f ? 1.0f / d : 0.0f;
        put_f16(out, d);
        for (size_t i = 0; i < 32; ++i) {
          out.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(v[b + i] * inv))));
        }
      }
      return out;
    default:
      throw std::runtime_error("seeded tensor: no encoder for this tensor type");
  }
}

}  // namespace parvelin::synth

// Deterministic tensor contents for the tiny model images: independent splitmix64 streams per
// tensor name and seed, values rounded to multiples of 1/1024 (so an F16 copy of an F32 tensor is
// exact), and the plain encoders of the dense types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/ggml_type.h"

namespace parvelin::synth {

struct SeededRng {
  uint64_t state;
  uint64_t next();
  double uniform();  // in [-1, 1)
};

uint64_t seeded_name_hash(const std::string& name, uint64_t seed);

// count values centre + spread * uniform(-1, 1), rounded to multiples of 1/1024.
std::vector<float> seeded_values(const std::string& name, uint64_t seed, uint64_t count,
                                 float centre, float spread);

void put_f16(std::vector<uint8_t>& out, float v);

// F32, F16, BF16, Q8_0 or Q4_K bytes of the values (Q8_0: scale max |x| / 127, nearest quants;
// Q4_K: each 32-value group's range and minimum in 6-bit steps of the block's factors).
std::vector<uint8_t> encode_dense(GgmlType type, const std::vector<float>& values);

}  // namespace parvelin::synth

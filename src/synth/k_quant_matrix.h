// Random expert matrices in the K-quant block formats, with values of about the same spread
// whatever the format: what the synthetic images store as routed-expert parts.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/ggml_type.h"
#include "synth/seeded_tensor.h"

namespace parvelin::synth {

// `values` values (whole blocks of 256) of a Q4_K, Q5_K or Q6_K matrix with random codes and
// scales.
std::vector<uint8_t> k_quant_matrix(SeededRng& rng, GgmlType type, uint64_t values);

}  // namespace parvelin::synth

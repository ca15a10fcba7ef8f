// One cached hipBLASLt plan of the GLM-5.2 prefill projections: the shape it serves, its
// descriptor and layouts, the heuristic's candidate algorithms and the one that runs.
#pragma once

#include <cstdint>

#include "gpu/blas.h"

namespace parvelin::shared_gpu {

inline constexpr int kMaxLtCandidates = 16;

struct GlmLtCandidate {
  hipblasLtMatmulAlgo_t algo = {};
  uint64_t workspace_bytes = 0;
};

struct GlmLtPlan {
  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;
  int32_t state = -1;  // 1 usable, -1 unusable
  hipblasLtMatmulDesc_t desc = nullptr;
  hipblasLtMatrixLayout_t a = nullptr;
  hipblasLtMatrixLayout_t b = nullptr;
  hipblasLtMatrixLayout_t c = nullptr;
  hipblasLtMatrixLayout_t d = nullptr;
  hipblasLtMatmulAlgo_t algo = {};
  uint64_t workspace_bytes = 0;
  int32_t uses = 0;
  bool tuned = false;
  // Heuristic results kept at creation, in heuristic order.
  GlmLtCandidate candidates[kMaxLtCandidates] = {};
  int32_t candidate_count = 0;
};

// Destroys the plan's descriptor and layouts that exist and clears them.
void hipblaslt_cleanup(GlmLtPlan& plan);

}  // namespace parvelin::shared_gpu

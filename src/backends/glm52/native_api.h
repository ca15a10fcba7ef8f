// The flat interface between the GLM-5.2 adapter and its driver: plain values, null pointers
// or negative numbers on failure; the diagnostics are lines on standard error or the GPU
// context's recorded error.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "backends/glm52/model_records.h"
#include "engine/runtime_info.h"

namespace parvelin::glm52 {

struct GlmNativeHandle {
  std::unique_ptr<GlmNativeModel> model;
};

GlmNativeHandle* glm52_native_load(const char* path, int32_t device) noexcept;
void glm52_native_free(GlmNativeHandle* handle) noexcept;
int glm52_native_probe(int32_t device, RuntimeInfo* info, char* error, size_t length) noexcept;
const float* glm52_native_forward(GlmNativeHandle* handle, uint32_t token,
                                  uint32_t position) noexcept;
// The flags are given together or not at all; either set means cancelled.
const float* glm52_native_prefill(GlmNativeHandle* handle, const uint32_t* tokens, int32_t count,
                                  int32_t start, const std::atomic<bool>* cancel_a,
                                  const std::atomic<bool>* cancel_b) noexcept;
int32_t glm52_native_seed(GlmNativeHandle* handle, const uint16_t* ids, const uint32_t* offsets,
                          uint32_t layer_count, uint32_t entry_count) noexcept;
void glm52_native_stats(const GlmNativeHandle* handle, uint64_t* hits, uint64_t* misses,
                        uint64_t* car_substitutions, uint64_t* car_avoided) noexcept;

// A chunk of prompt tokens at consecutive positions; the logits of the last one, or null.
float* glm52_prefill(GlmNativeModel* model, const uint32_t* tokens, int32_t count, int32_t start,
                     const std::atomic<bool>* cancel_a, const std::atomic<bool>* cancel_b);

// True when the load found a form the batched prefill cannot run: prompts then run token by
// token through the decode step.
bool glm52_prefill_needs_fallback(const GlmNativeModel* model);
// What of a loaded model the batched prefill cannot run, as "layer 3 expert parts are
// Q4_K/Q4_K/Q6_K" or "tensor blk.0.attn_output.weight is Q4_K"; nothing when it runs it all. It
// runs Q2_K routed experts and projections in the types glm_prefill_projects takes; the decode
// step runs more.
std::optional<std::string> glm52_prefill_unrun_form(const GlmNativeModel& model);

}  // namespace parvelin::glm52

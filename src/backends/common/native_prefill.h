// The native prefill entry shared by the families: the settings that switch the batched prefill
// off or size its chunks, and the walk that cuts a prompt into steps (one token through the
// decode step, more through the family's batched chunk), checking cancellation between steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "backends/shared_gpu/context.h"

namespace parvelin::backends {

// The flags are given together or not at all; either set means cancelled.
bool prefill_cancelled(const std::atomic<bool>* a, const std::atomic<bool>* b);

// How long the step at `position` is when `remaining` tokens are left and steps are at most
// `chunk` long (chunk >= 1, remaining >= 1).
using PrefillStepRule = int32_t (*)(int32_t position, int32_t remaining, int32_t chunk);

// min(chunk, remaining).
int32_t plain_prefill_step(int32_t position, int32_t remaining, int32_t chunk);
// Like the plain step, but a step of two or more tokens ends on a multiple of 4 and never crosses
// a multiple of 128 unless it starts on one and covers whole blocks of 128: the boundaries of the
// compressed attention, so that a chunk never holds part of a block another chunk finishes.
int32_t aligned_prefill_step(int32_t position, int32_t remaining, int32_t chunk);

struct PrefillStep {
  int32_t position = 0;
  int32_t length = 0;
  bool operator==(const PrefillStep&) const = default;
};

// Every step of a prompt of `count` tokens from `start`.
std::vector<PrefillStep> prefill_walk(int32_t start, int32_t count, int32_t chunk,
                                      PrefillStepRule rule);

// The step length limit of a prompt of `count` tokens from the calling thread's settings: the
// whole prompt when DORV_PREFILL_WEIGHT_PROTECT is set to no positive number, else
// DORV_PREFILL_CHUNK when positive, else 2048; never above `count`.
int32_t prefill_chunk_length(int32_t count);

struct NativePrefill {
  uint32_t context_length = 0;
  shared_gpu::GpuContext* gpu = nullptr;
  int (*set_device)(shared_gpu::GpuContext* ctx) = nullptr;
  PrefillStepRule rule = plain_prefill_step;
  // Runs `length` tokens from `position`: the logits of the last one, or null.
  std::function<const float*(const uint32_t* tokens, int32_t length, int32_t position)> step;
};

// Null when the arguments are unusable, the batched prefill is switched off
// (DORV_BATCHED_PREFILL=0), the prompt does not fit the context, the cancellation is set before a
// step or after the last one, selecting the device fails or a step fails; else the logits of the
// prompt's last token.
const float* run_native_prefill(const NativePrefill& run, const uint32_t* tokens, int32_t count,
                                int32_t start, const std::atomic<bool>* cancel_a,
                                const std::atomic<bool>* cancel_b);

}  // namespace parvelin::backends

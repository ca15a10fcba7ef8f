// The batched prefill of one chunk of DeepSeek-4 prompt tokens, and whether it may be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backends/deepseek4/model_records.h"

namespace parvelin::deepseek4 {

// The logits of the chunk's last token (host buffer of the GPU context), or null.
float* ds4_prefill(Ds4NativeModel* model, const uint32_t* tokens, int32_t n, int32_t start);

// True when the prompt must be run token by token through the decode step instead.
bool ds4_prefill_needs_fallback(const Ds4NativeModel* model);

// What of the first `layers` layers the batched prefill cannot run, as "layer 0 expert parts are
// Q4_K/Q4_K/Q6_K" or "layer 2 shared expert parts are Q8_0/F16/Q8_0"; nothing when it runs them
// all. It runs routed experts of three Q4_K or three MXFP4 parts and a Q8_0 shared expert; the
// decode step runs more.
std::optional<std::string> ds4_prefill_unrun_format(const Ds4NativeModel& model, int32_t layers);

}  // namespace parvelin::deepseek4

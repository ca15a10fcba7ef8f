// The batched prefill of one chunk of DeepSeek-4 prompt tokens, and whether it may be used.
#pragma once

#include <cstdint>

#include "backends/deepseek4/model_records.h"

namespace parvelin::deepseek4 {

// The logits of the chunk's last token (host buffer of the GPU context), or null.
float* ds4_prefill(Ds4NativeModel* model, const uint32_t* tokens, int32_t n, int32_t start);

// True when the prompt must be run token by token through the decode step instead.
bool ds4_prefill_needs_fallback(const Ds4NativeModel* model);

}  // namespace parvelin::deepseek4

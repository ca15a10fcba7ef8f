#include "backends/deepseek4/prefill_step.h"

namespace parvelin::deepseek4 {

// The batched chunk is not built yet: every prompt runs through the decode step.
float* ds4_prefill(Ds4NativeModel*, const uint32_t*, int32_t, int32_t) { return nullptr; }

bool ds4_prefill_needs_fallback(const Ds4NativeModel*) { return true; }

}  // namespace parvelin::deepseek4

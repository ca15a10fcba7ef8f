// Placeholder definitions of the batched prefill's device routines: every one fails, so the
// driver falls back to decoding token by token until the device side exists.
#include "backends/deepseek4/gpu/ds4_prefill_gpu.h"

using parvelin::deepseek4::Ds4GpuContext;
using parvelin::deepseek4::Ds4NativeModel;

int ds4_gpu_prefill_alloc(Ds4GpuContext*, int32_t, int32_t) { return -1; }
void ds4_gpu_prefill_free(Ds4GpuContext*) {}
int ds4_gpu_prefill_upload(Ds4GpuContext*, const float*, int32_t) { return -1; }
int ds4_gpu_prefill_layer(Ds4GpuContext*, int32_t, int32_t, int32_t) { return -1; }
int ds4_gpu_prefill_router(Ds4GpuContext*, float*, int32_t) { return -1; }
void ds4_gpu_prefill_count_add(Ds4GpuContext*, int64_t) {}
int ds4_gpu_prefill_routes(Ds4GpuContext*, const int32_t*, const float*, int32_t) { return -1; }
int ds4_gpu_moe_prefill(Ds4GpuContext*, int32_t, int32_t, int32_t, int32_t, uint64_t, float,
                        uint64_t, void* const*, int32_t) {
  return -1;
}
int ds4_gpu_prefill_finish(Ds4GpuContext*, int32_t) { return -1; }
double ds4_gpu_prefill_timer(const Ds4GpuContext*, int32_t) { return 0.0; }
float* ds4_gpu_prefill_logits(Ds4GpuContext*, const Ds4NativeModel*, int32_t) { return nullptr; }

// The miss slab: one device allocation of equal slots for experts uploaded outside the cache.
#include "backends/shared_gpu/context.h"

namespace parvelin::shared_gpu {

int miss_slab_reserve(GpuContext* ctx, int32_t slots, uint64_t slot_bytes) {
  if (ctx == nullptr || slots <= 0 || slot_bytes == 0) return -1;
  if (ctx->miss_slab != nullptr && ctx->miss_slab_slots >= slots &&
      ctx->miss_slab_slot_bytes == slot_bytes) {
    return 0;
  }
  if (ctx->miss_slab != nullptr) hipFree(ctx->miss_slab);
  ctx->miss_slab = nullptr;
  ctx->miss_slab_slots = 0;
  ctx->miss_slab_slot_bytes = 0;
  const uint64_t slots64 = static_cast<uint64_t>(slots);
  if (slot_bytes > SIZE_MAX / slots64) return -1;
  void* slab = nullptr;
  if (hipMalloc(&slab, slots64 * slot_bytes) != hipSuccess || slab == nullptr) {
    hipGetLastError();  // the failure is the caller's to report, not a stale runtime error
    return -1;
  }
  ctx->miss_slab = slab;
  ctx->miss_slab_slots = slots;
  ctx->miss_slab_slot_bytes = slot_bytes;
  return 0;
}

void* miss_slab_upload(GpuContext* ctx, int32_t slot, const void* host, uint64_t bytes) {
  if (ctx == nullptr || slot < 0 || host == nullptr || ctx->miss_slab == nullptr ||
      slot >= ctx->miss_slab_slots || bytes != ctx->miss_slab_slot_bytes) {
    return nullptr;
  }
  void* destination = static_cast<char*>(ctx->miss_slab) + static_cast<uint64_t>(slot) * bytes;
  if (hipMemcpyAsync(destination, host, bytes, hipMemcpyHostToDevice, ctx->stream) != hipSuccess) {
    return nullptr;
  }
  return destination;
}

}  // namespace parvelin::shared_gpu

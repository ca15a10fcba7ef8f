// Creation and release of the shared GPU host context, device selection and stream sync.
#include "backends/shared_gpu/context.h"

#include <cstdio>
#include <new>

#include "settings/setting_keys.h"

namespace parvelin::shared_gpu {
namespace {

const char* hip_text(hipError_t code) {
  const char* text = hipGetErrorString(code);
  return text != nullptr ? text : "unknown error";
}

// A failed HIP call during init: reported with its source position, the partial context freed.
#define PARVELIN_INIT_HIP(call)                                                 \
  do {                                                                          \
    const hipError_t init_status = (call);                                      \
    if (init_status != hipSuccess) {                                            \
      std::fprintf(stderr, "GPU init error at %s:%d: %s\n", __FILE__, __LINE__, \
                   hip_text(init_status));                                      \
      release(ctx);                                                             \
      return nullptr;                                                           \
    }                                                                           \
  } while (false)

bool load_catalog(GpuContext& ctx) {
  const CatalogStatus status = kernel_catalog_load(&ctx.catalog);
  if (status != 0) {
    const char* text = kernel_catalog_last_error();
    std::fprintf(stderr, "GPU: failed to initialize static kernel backend (%d): %s\n", status,
                 text != nullptr ? text : "unknown error");
    return false;
  }
  std::fprintf(stderr, "GPU: kernel_catalog=static_archive modules=production status=ready\n");
  return true;
}

void create_blas(GpuContext& ctx) {
  ctx.blas_ready = hipblasCreate(&ctx.blas) == HIPBLAS_STATUS_SUCCESS;
  if (ctx.blas_ready) {
    hipblasSetStream(ctx.blas, ctx.stream);
  } else {
    ctx.blas = nullptr;
    std::fprintf(stderr, "GPU: hipBLAS unavailable; DS4 prefill f16 GEMM disabled\n");
  }
  ctx.blaslt_ready = hipblasLtCreate(&ctx.blaslt) == HIPBLAS_STATUS_SUCCESS;
  if (!ctx.blaslt_ready) {
    ctx.blaslt = nullptr;
    std::fprintf(stderr, "GPU: hipBLASLt unavailable; GLM prefill uses legacy projections\n");
  }
}

void free_device(void* pointer) {
  if (pointer != nullptr) hipFree(pointer);
}

}  // namespace

GpuContext* init(Family family, int32_t device) {
  int count = 0;
  if (device < 0 || hipGetDeviceCount(&count) != hipSuccess || count <= 0 || device >= count) {
    std::fprintf(stderr, "GPU: no HIP devices found\n");
    return nullptr;
  }
  if (const hipError_t status = hipSetDevice(device); status != hipSuccess) {
    std::fprintf(stderr, "GPU: failed to set device %d: %s\n", device, hip_text(status));
    return nullptr;
  }
  hipDeviceProp_t properties{};
  if (const hipError_t status = hipGetDeviceProperties(&properties, device); status != hipSuccess) {
    std::fprintf(stderr, "GPU: failed to query device %d: %s\n", device, hip_text(status));
    return nullptr;
  }
  GpuContext* ctx = new (std::nothrow) GpuContext;
  if (ctx == nullptr) return nullptr;
  ctx->family = family;
  ctx->device = device;
  ctx->unified_memory = properties.integrated != 0;
  ctx->glm_f32_weights = setting_on(family, settings::kGlmF32WeightsKey);
  ctx->ds4_f16_hipblas = !setting_off(family, settings::kDs4F16HipblasKey);
  if (!load_catalog(*ctx)) {
    delete ctx;
    return nullptr;
  }
  PARVELIN_INIT_HIP(hipStreamCreateWithFlags(&ctx->stream, hipStreamDefault));
  PARVELIN_INIT_HIP(hipStreamCreateWithFlags(&ctx->shared_stream, hipStreamDefault));
  create_blas(*ctx);
  PARVELIN_INIT_HIP(hipEventCreateWithFlags(&ctx->batch_event[0], hipEventDisableTiming));
  PARVELIN_INIT_HIP(hipEventCreateWithFlags(&ctx->batch_event[1], hipEventDisableTiming));
  PARVELIN_INIT_HIP(hipEventCreateWithFlags(&ctx->shared_event, hipEventDisableTiming));
  PARVELIN_INIT_HIP(hipMalloc(&ctx->d_expert_ptrs, kMaxStepExperts * sizeof(uint64_t)));
  PARVELIN_INIT_HIP(hipMalloc(&ctx->d_expert_weights, kMaxStepExperts * sizeof(float)));
  ctx->cache_target_mb = -1;
  ctx->debug_level = setting_int(family, settings::kDebugKey, 0);
  return ctx;
}

void release(GpuContext* ctx) {
  if (ctx == nullptr) return;
  hipSetDevice(ctx->device);
  if (ctx->family == Family::Ds4) {
    if (ctx->stream != nullptr) hipStreamSynchronize(ctx->stream);
    if (ctx->shared_stream != nullptr) hipStreamSynchronize(ctx->shared_stream);
  }
  if (ctx->ds4_layer_event != nullptr) hipEventDestroy(ctx->ds4_layer_event);
  for (hipEvent_t event : ctx->batch_event) {
    if (event != nullptr) hipEventDestroy(event);
  }
  if (ctx->shared_event != nullptr) hipEventDestroy(ctx->shared_event);
  for (int i = 0; i < ctx->glm_lt_plan_count && i < kMaxLtPlans; ++i) {
    hipblaslt_cleanup(ctx->glm_lt_plans[i]);
  }
  free_device(ctx->blaslt_workspace);
  ctx->blaslt_workspace = nullptr;
  ctx->blaslt_workspace_bytes = 0;
  if (ctx->blaslt_ready) hipblasLtDestroy(ctx->blaslt);
  if (ctx->blas_ready) hipblasDestroy(ctx->blas);
  if (ctx->shared_stream != nullptr) hipStreamDestroy(ctx->shared_stream);
  if (ctx->registered_host != nullptr) {
    for (int32_t i = 0; i < ctx->registered_count; ++i) {
      if (ctx->registered_host[i] != nullptr) hipHostUnregister(ctx->registered_host[i]);
    }
    delete[] ctx->registered_host;
  }
  delete[] ctx->registered_device;
  delete[] ctx->freq_counts;
  ctx->expert_runtime = nullptr;
  delete[] ctx->moe_row_of_layer;
  ctx->moe_row_of_layer = nullptr;
  ctx->moe_rows = 0;
  for (void* buffer :
       {static_cast<void*>(ctx->d_expert_staging), static_cast<void*>(ctx->d_expert_ptrs),
        static_cast<void*>(ctx->d_gate), static_cast<void*>(ctx->d_up),
        static_cast<void*>(ctx->d_down), static_cast<void*>(ctx->d_expert_weights),
        static_cast<void*>(ctx->d_ffn_out)}) {
    free_device(buffer);
  }
  if (ctx->ds4_ready || ctx->ds4_started) release_ds4_state(*ctx);
  free_device(ctx->miss_slab);
  ctx->miss_slab = nullptr;
  ctx->miss_slab_slots = 0;
  ctx->miss_slab_slot_bytes = 0;
  if (ctx->glm_ready || ctx->glm_started) release_glm_state(*ctx);
  for (void* buffer : ctx->upload_device_buffers) free_device(buffer);
  for (void* buffer : ctx->upload_pinned_buffers) {
    if (buffer != nullptr) hipHostFree(buffer);
  }
  if (ctx->stream != nullptr) hipStreamDestroy(ctx->stream);
  if (ctx->catalog != nullptr) kernel_catalog_release(ctx->catalog);
  delete ctx;
}

int set_device(GpuContext* ctx) {
  if (ctx == nullptr) return -1;
  const hipError_t status = hipSetDevice(ctx->device);
  if (status == hipSuccess) return 0;
  native_error(ctx, static_cast<int32_t>(status), "hipSetDevice", hip_text(status));
  return -1;
}

int32_t device_arch(int32_t device, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 1;
  hipDeviceProp_t properties{};
  const hipError_t status = hipGetDeviceProperties(&properties, device);
  if (status != hipSuccess) {
    buffer[0] = '\0';
    return static_cast<int32_t>(status);
  }
  std::snprintf(buffer, size, "%s", properties.gcnArchName);
  return 0;
}

void sync(GpuContext* ctx) {
  if (ctx != nullptr && ctx->stream != nullptr) hipStreamSynchronize(ctx->stream);
}

}  // namespace parvelin::shared_gpu

// Resident weights: one device copy per GGUF tensor name (F16 widened to f32 on the device when
// asked), a tiled second copy of every 4-bit matrix the batched products can read in tiles, a
// Q8_0 copy of every router, and the table of every expert's device address.
#include <cstring>
#include <string>
#include <string_view>

#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_router_q8.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"
#include "storage/fp4_layout.h"

namespace parvelin::qwen35moe {
namespace {

constexpr std::string_view kRouterSuffix = ".ffn_gate_inp.weight";
constexpr int kTileRows = 16;

bool is_router(std::string_view name) {
  return name.size() >= kRouterSuffix.size() && name.ends_with(kRouterSuffix);
}

// Block bytes of a 4-bit matrix of rows x row_length values in `bytes`, or 0 when the bytes fit
// neither block size or the rows do not come in whole tiles.
int tiled_block_bytes(uint64_t bytes, int32_t rows, int32_t row_length) {
  if (rows <= 0 || row_length <= 0 || rows % kTileRows != 0 || row_length % 32 != 0) return 0;
  const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(row_length);
  if (bytes == n / 2 + n / 32) return fp4::kRocmFp4FastBlockBytes;
  if (bytes == n / 32 * fp4::kRocmFp4BlockBytes) return fp4::kRocmFp4BlockBytes;
  return 0;
}

// F16 values through a device staging copy and the catalog's conversion; the staging copy is
// freed whatever happens.
bool upload_f16_as_f32(QwenGpuContext& ctx, float* device_copy, const void* data, uint64_t bytes) {
  void* staging = nullptr;
  if (hipError_t e = hipMalloc(&staging, bytes); e != hipSuccess) {
    q35_set_hip_error(ctx, "uploading resident tensor", e);
    return false;
  }
  const DeviceArray<void> staged(staging);
  if (hipError_t e = hipMemcpyAsync(staging, data, bytes, hipMemcpyHostToDevice, ctx.main_stream);
      e != hipSuccess) {
    q35_set_hip_error(ctx, "uploading resident tensor", e);
    return false;
  }
  const CatalogStatus status = kernel_catalog_f16_to_f32(ctx.catalog, ctx.main_stream, device_copy,
                                                         static_cast<const uint16_t*>(staging),
                                                         static_cast<int32_t>(bytes / 2));
  if (!q35_check_catalog(ctx, status, "F16 resident conversion")) {
    (void)hipStreamSynchronize(ctx.main_stream);  // the queued copy still reads the staging copy
    return false;
  }
  if (hipError_t e = hipStreamSynchronize(ctx.main_stream); e != hipSuccess) {
    q35_set_hip_error(ctx, "uploading resident tensor", e);
    return false;
  }
  return true;
}

bool tile(QwenGpuContext& ctx, ResidentTensor& tensor, int32_t rows, int32_t row_length,
          int block_bytes) {
  void* tiled = nullptr;
  hipError_t e = hipMalloc(&tiled, tensor.device_size);
  if (e == hipSuccess) {
    tensor.tiled_copy.reset(static_cast<uint8_t*>(tiled));
    (void)hipGetLastError();  // judge the launch by its own error only
    e = launch_q35_kernel_tile_resident_rocmfp4(
        dim3(static_cast<unsigned>(rows / kTileRows)), dim3(256), ctx.main_stream,
        tensor.tiled_copy.get(), tensor.device_copy.get(), rows, row_length / 32, block_bytes);
  }
  if (e == hipSuccess) e = hipStreamSynchronize(ctx.main_stream);
  if (e != hipSuccess) {
    q35_set_hip_error(ctx, "tiling resident ROCmFP4 tensor", e);
    return false;
  }
  return true;
}

// Registers the router's Q8_0 copy; the resident copy stays registered whatever happens here.
int32_t add_q8_router(QwenGpuContext& ctx, const std::string& name, const void* data,
                      uint64_t bytes) {
  if (bytes != router_f16_bytes(ctx.shape)) {
    return q35_fail(ctx, "router tensor has an unexpected size");
  }
  const std::vector<uint8_t> blocks =
      quantize_router_q8_0(static_cast<const uint16_t*>(data), bytes / 2);
  ResidentTensor q8;
  void* pointer = nullptr;
  hipError_t e = hipMalloc(&pointer, blocks.size());
  if (e == hipSuccess) {
    q8.device_copy.reset(static_cast<uint8_t*>(pointer));
    q8.device_size = blocks.size();
    e = hipMemcpy(pointer, blocks.data(), blocks.size(), hipMemcpyHostToDevice);
  }
  if (e != hipSuccess) return q35_set_hip_error(ctx, "creating transient Q8 router", e);
  ctx.q8_routers.emplace(name, std::move(q8));
  return 0;
}

int32_t upload_resident(QwenGpuContext& ctx, const char* name_text, const void* data,
                        uint64_t bytes, int32_t f16, int32_t rows, int32_t row_length) {
  if (name_text == nullptr || data == nullptr || *name_text == '\0' || bytes == 0 ||
      ctx.resident_tensors.contains(name_text)) {
    return q35_fail(ctx, "invalid or duplicate resident tensor upload");
  }
  if (f16 != 0 && (bytes % 2 != 0 || bytes > kMaxF16UploadBytes)) {
    return q35_fail(ctx, "invalid F16 resident tensor size");
  }
  const std::string name(name_text);
  ResidentTensor tensor;
  tensor.device_size = f16 != 0 ? bytes * 2 : bytes;
  void* pointer = nullptr;
  if (hipError_t e = hipMalloc(&pointer, tensor.device_size); e != hipSuccess) {
    return q35_set_hip_error(ctx, "allocating resident tensor", e);
  }
  tensor.device_copy.reset(static_cast<uint8_t*>(pointer));
  if (f16 != 0) {
    if (!upload_f16_as_f32(ctx, static_cast<float*>(pointer), data, bytes)) return -1;
  } else if (hipError_t e = hipMemcpy(pointer, data, bytes, hipMemcpyHostToDevice);
             e != hipSuccess) {
    return q35_set_hip_error(ctx, "uploading resident tensor", e);
  }
  if (f16 == 0) {
    if (const int block = tiled_block_bytes(bytes, rows, row_length); block != 0) {
      if (!tile(ctx, tensor, rows, row_length, block)) return -1;
    }
  }
  ctx.resident_tensors.emplace(name, std::move(tensor));
  if (f16 == 0 && is_router(name)) return add_q8_router(ctx, name, data, bytes);
  return 0;
}

int32_t set_expert_table(QwenGpuContext& ctx, void* const* table, int32_t entries) {
  if (table == nullptr || entries < 0 ||
      static_cast<uint32_t>(entries) != expert_table_entries(ctx.shape) || !ctx.prepared ||
      ctx.direct_table_set) {
    return q35_fail(ctx, "invalid or repeated full expert pointer table upload");
  }
  const uint64_t bytes = static_cast<uint64_t>(entries) * sizeof(void*);
  if (hipError_t e = hipMemcpy(ctx.full_expert_table.get(), table, bytes, hipMemcpyHostToDevice);
      e != hipSuccess) {
    return q35_set_hip_error(ctx, "uploading full expert pointer table", e);
  }
  ctx.direct_table_set = true;
  return 0;
}

}  // namespace
}  // namespace parvelin::qwen35moe

using namespace parvelin::qwen35moe;

extern "C" int32_t q35_gpu_upload_resident(QwenGpuContext* ctx, const char* name, const void* data,
                                           uint64_t bytes, int32_t f16, int32_t rows,
                                           int32_t row_length) {
  return q35_entry(ctx, [&](QwenGpuContext& c) {
    return upload_resident(c, name, data, bytes, f16, rows, row_length);
  });
}

extern "C" int32_t q35_gpu_set_expert_table(QwenGpuContext* ctx, void* const* table,
                                            int32_t entries) {
  return q35_entry(ctx, [&](QwenGpuContext& c) { return set_expert_table(c, table, entries); });
}

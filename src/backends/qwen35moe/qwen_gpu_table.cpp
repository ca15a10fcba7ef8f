/*
 * Builds the production table. The three device queries wrap HIP directly; every other entry
 * points at the q35_gpu_* host code, and creation goes through create_qwen_gpu_context. The table
 * is one static constant returned by reference, so all callers share the same entries. Both
 * prefill and prefill_partial_begin are filled, so has_prefill is true for this table.
 */
#include "backends/qwen35moe/qwen_gpu_table.h"

#include "backends/qwen35moe/gpu/q35_gpu_decode.h"
#include "backends/qwen35moe/gpu/q35_gpu_prefill.h"
#include "backends/qwen35moe/runtime_probe.h"
#include "gpu/hip.h"

namespace parvelin::qwen35moe {
namespace {

// Returns the HIP status as int32_t. The outputs are written even when the call fails, so callers
// must check the status before using them.
int32_t memory_info(uint64_t* free_bytes, uint64_t* total_bytes) {
  size_t free = 0;
  size_t total = 0;
  const hipError_t status = hipMemGetInfo(&free, &total);
  *free_bytes = free;
  *total_bytes = total;
  return static_cast<int32_t>(status);
}

// Same pattern for the integrated attribute; placement treats any nonzero value as an integrated
// device.
int32_t integrated(int32_t device, int32_t* value) {
  int v = 0;
  const hipError_t status = hipDeviceGetAttribute(&v, hipDeviceAttributeIntegrated, device);
  *value = v;
  return static_cast<int32_t>(status);
}

const QwenGpuTable kTable{
    .probe = q35_gpu_probe,
    .memory_info = memory_info,
    .integrated = integrated,
    .create = create_qwen_gpu_context,
    .destroy = q35_gpu_destroy,
    .prepare = q35_gpu_prepare,
    .reset = q35_gpu_reset,
    .upload_resident = q35_gpu_upload_resident,
    .set_expert_table = q35_gpu_set_expert_table,
    .synchronize = q35_gpu_synchronize,
    .synchronize_main = q35_gpu_synchronize_main,
    .checkpoint = q35_gpu_checkpoint,
    .restore_prefix = q35_gpu_restore_prefix,
    .last_error = q35_gpu_last_error,
    .embed = q35_gpu_embed,
    .layer_route = q35_gpu_layer_route,
    .layer_experts = q35_gpu_layer_experts,
    .logits = q35_gpu_logits,
    .prefill = q35_gpu_prefill,
    .prefill_partial_begin = q35_gpu_prefill_partial_begin,
    .prefill_partial_route = q35_gpu_prefill_partial_route,
    .prefill_miss_slab = q35_gpu_prefill_miss_slab,
    .prefill_miss_upload = q35_gpu_prefill_miss_upload,
    .prefill_partial_layer = q35_gpu_prefill_partial_layer,
    .prefill_partial_end = q35_gpu_prefill_partial_end,
};

}  // namespace

const QwenGpuTable& qwen_gpu_table() { return kTable; }

}  // namespace parvelin::qwen35moe

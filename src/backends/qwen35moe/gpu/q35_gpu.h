// The flat interface between the Qwen3.5-MoE driver and its GPU host code. Every entry but the
// probe works on one opaque QwenGpuContext that the driver creates, prepares once, drives from
// one thread and destroys. Entries return 0 on success and -1 on failure; a failure leaves its
// text in the context, where q35_gpu_last_error takes it once. No exception crosses an entry.
//
// Calling order: create; prepare; upload every resident tensor; set the expert table when every
// expert is resident; then resets, decode steps, checkpoints and prefix restores; destroy.
#pragma once

#include <cstdint>

#include "backends/qwen35moe/runtime_probe.h"
#include "backends/qwen35moe/shape.h"

namespace parvelin::qwen35moe {
struct QwenGpuContext;
}
using QwenGpuContext = parvelin::qwen35moe::QwenGpuContext;

extern "C" {

// A context for the production shape on `device` (made current on the calling thread), or NULL
// when the device, the context, a stream or an event could not be had. Profiling events exist
// only when PARVELIN_QWEN_PROFILE is set.
QwenGpuContext* q35_gpu_create(int32_t device);
// Waits for both streams, writes the decode profile line when tokens were profiled, and frees
// everything the context holds. NULL is ignored.
void q35_gpu_destroy(QwenGpuContext* ctx);

// Allocates every decode buffer, the recurrent state, the key/value caches and the checkpoint
// slots, then resets. Once per context; context tokens and both minimum contexts 1 to the
// shape's context, slots 0 to 16, flags 0 or 1.
int32_t q35_gpu_prepare(QwenGpuContext* ctx, int32_t context_tokens, uint32_t checkpoint_slots,
                        int32_t gqa_split, int32_t split_min_ctx, int32_t group8_min_ctx,
                        int32_t f16_kv);
// Zeroes the recurrent state, the caches and the split counters and forgets every checkpoint.
int32_t q35_gpu_reset(QwenGpuContext* ctx);

// Copies one tensor of the image to the device under its GGUF name, as f32 when `f16` is set.
// A 4-bit matrix whose rows come in whole tiles also gets a tiled copy, a router a Q8_0 copy.
int32_t q35_gpu_upload_resident(QwenGpuContext* ctx, const char* name, const void* data,
                                uint64_t bytes, int32_t f16, int32_t rows, int32_t row_length);
// The device address of every expert, layer-major; once per prepared context.
int32_t q35_gpu_set_expert_table(QwenGpuContext* ctx, void* const* table, int32_t entries);

// Waits for the main stream and then the shared stream (both, whatever the first gives).
int32_t q35_gpu_synchronize(QwenGpuContext* ctx);
int32_t q35_gpu_synchronize_main(QwenGpuContext* ctx);

// Saves the recurrent state after `position` tokens into a checkpoint slot.
int32_t q35_gpu_checkpoint(QwenGpuContext* ctx, int32_t position);
// Puts back the newest checkpoint at or below `retained`, or zero state; `kept` receives the
// position from which the caller must replay tokens.
int32_t q35_gpu_restore_prefix(QwenGpuContext* ctx, int32_t retained, int32_t* kept);

// -1 and the pending message (cut to size - 1 bytes and NUL-terminated when a buffer is given),
// which is then forgotten; 0 and the buffer untouched when nothing is pending.
int32_t q35_gpu_last_error(QwenGpuContext* ctx, char* buffer, uint64_t size);
}

namespace parvelin::qwen35moe {

// q35_gpu_create for any shape. For tests and the project's test tools; the backend registry
// only ever reaches the production entry above.
QwenGpuContext* create_qwen_gpu_context(int32_t device, const QwenShape& shape);

}  // namespace parvelin::qwen35moe

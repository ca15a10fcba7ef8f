// Compressed-attention state kernels: one thread per state value (store, shift, rebuild) or per
// output value of a compressed row (pool). Pools take a softmax per output value over the pooled
// slots in two passes, maximum then weighted sum, so empty slots (score -inf) weigh nothing.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/compressed_state.h"
#include "kernels/compressed_state_layout.h"
#include "kernels/launch_check.h"

namespace parvelin::kernels {

namespace {

constexpr int kStateBlock = 256;

__device__ __forceinline__ int64_t global_thread() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// One pooled slot: its score (position embedding included) and value at the output's element.
struct PooledSlot {
  bool present;
  float score;
  float value;
};

// Softmax-weighted sum over slots 0..count-1 of slot_at(k).
template <class SlotAt>
__device__ __forceinline__ float pool_slots(int count, const SlotAt& slot_at) {
  float top = -INFINITY;
  for (int k = 0; k < count; ++k) {
    const PooledSlot slot = slot_at(k);
    if (slot.present) top = fmaxf(top, slot.score);
  }
  float total = 0.0f, weighted = 0.0f;
  for (int k = 0; k < count; ++k) {
    const PooledSlot slot = slot_at(k);
    if (!slot.present) continue;
    const float weight = expf(slot.score - top);
    total += weight;
    weighted += weight * slot.value;
  }
  return weighted / total;
}

// The element of slot k's W values that output element d of a row reads: for ratio 4 the first
// half of a previous-group slot and the second half of a current-group slot.
__device__ __forceinline__ int64_t pooled_element(int k, int d, int head_dim, int ratio) {
  if (ratio != kCompressedOverlapRatio) return d;
  return k < kCompressedPreviousSlots ? d : head_dim + d;
}

// A batch token's slot: its score plus the position embedding of its place in the group.
__device__ __forceinline__ PooledSlot batch_slot(const float* values, const float* scores,
                                                 const float* embedding, int64_t token,
                                                 int64_t position, int64_t element, int width,
                                                 int ratio) {
  const int64_t at = token * width + element;
  const int64_t in_group = position % ratio;
  return {true, scores[at] + embedding[in_group * width + element], values[at]};
}

}  // namespace

__global__ void kernel_comp_store_one(const float* value_row, const float* score_row,
                                      float* state_values, float* state_scores,
                                      const float* position_embedding, int head_dim, int ratio,
                                      int position) {
  const int64_t g = global_thread();
  if (g >= compressed_state_values(head_dim, ratio)) return;
  const int width = compressed_token_width(head_dim, ratio);
  const int64_t slot_begin = static_cast<int64_t>(compressed_state_slot(position, ratio)) * width;
  if (g >= slot_begin && g < slot_begin + width) {
    const int64_t i = g - slot_begin;
    const int64_t in_group = position % ratio;
    state_values[g] = value_row[i];
    state_scores[g] = score_row[i] + position_embedding[in_group * width + i];
  } else if (ratio == kCompressedOverlapRatio && position < kCompressedOverlapRatio &&
             g < static_cast<int64_t>(kCompressedPreviousSlots) * width) {
    // The first group has no previous group to pool with.
    state_values[g] = 0.0f;
    state_scores[g] = -INFINITY;
  }
}

__global__ void kernel_comp_pool_emit(float* row, float* state_values, float* state_scores,
                                      int head_dim, int ratio) {
  const int64_t d = global_thread();
  if (d >= head_dim) return;
  const int width = compressed_token_width(head_dim, ratio);
  const int slots = compressed_state_slots(ratio);
  row[d] = pool_slots(slots, [&](int k) {
    const int64_t at =
        static_cast<int64_t>(k) * width + pooled_element(k, static_cast<int>(d), head_dim, ratio);
    return PooledSlot{true, state_scores[at], state_values[at]};
  });
}

__global__ void kernel_comp_shift_ratio4(float* state_values, float* state_scores, int width) {
  const int64_t g = global_thread();
  const int64_t group = static_cast<int64_t>(kCompressedPreviousSlots) * width;
  if (g >= group) return;
  state_values[g] = state_values[group + g];
  state_scores[g] = state_scores[group + g];
}

__global__ void kernel_comp_prefill_pool_batch(float* first_row, const float* batch_values,
                                               const float* batch_scores, const float* state_values,
                                               const float* state_scores,
                                               const float* position_embedding, int head_dim,
                                               int ratio, int start_position, int row_count,
                                               int replay) {
  const int64_t d = global_thread();
  const int row = static_cast<int>(blockIdx.y);
  if (d >= head_dim || row >= row_count) return;
  const int width = compressed_token_width(head_dim, ratio);
  const bool overlap = ratio == kCompressedOverlapRatio;
  const int slots = compressed_state_slots(ratio);
  const int64_t group_first = static_cast<int64_t>(row) * ratio;  // batch token of slot 0
  first_row[static_cast<int64_t>(row) * head_dim + d] = pool_slots(slots, [&](int k) {
    const int64_t element = pooled_element(k, static_cast<int>(d), head_dim, ratio);
    int64_t token = group_first + k;
    if (overlap) {
      if (k >= kCompressedPreviousSlots) {
        token = group_first + (k - kCompressedPreviousSlots);
      } else if (row > 0) {
        token = group_first - ratio + k;
      } else if (replay != 0) {
        const int64_t at = static_cast<int64_t>(k) * width + element;
        return PooledSlot{true, state_scores[at], state_values[at]};
      } else {
        return PooledSlot{false, 0.0f, 0.0f};
      }
    }
    return batch_slot(batch_values, batch_scores, position_embedding, token, start_position + token,
                      element, width, ratio);
  });
}

__global__ void kernel_comp_state_from_batch(float* state_values, float* state_scores,
                                             const float* batch_values, const float* batch_scores,
                                             const float* position_embedding, int head_dim,
                                             int ratio, int start_position, int token_count) {
  const int64_t g = global_thread();
  const int width = compressed_token_width(head_dim, ratio);
  const bool overlap = ratio == kCompressedOverlapRatio;
  const int64_t group = static_cast<int64_t>(ratio) * width;
  if (g >= group) return;  // ratio 4: one thread per (previous, current) slot pair
  const int64_t j = g / width, element = g % width;
  const int64_t last = static_cast<int64_t>(start_position) + token_count - 1;
  // The last position of the batch that landed in slot j of the current group.
  const int64_t current = last - (last - j) % ratio;
  const PooledSlot now = batch_slot(batch_values, batch_scores, position_embedding,
                                    current - start_position, current, element, width, ratio);
  if (!overlap) {
    state_values[g] = now.value;
    state_scores[g] = now.score;
    return;
  }
  // The previous group is the one the last shift copied: the last group completed in the batch,
  // whose earliest positions may precede the batch and then still sit in the current slots.
  const int64_t current_at = group + g;
  const int64_t completed_end = last - (last + 1) % ratio;
  const int64_t previous = completed_end - (ratio - 1) + j;
  PooledSlot before{true, state_scores[current_at], state_values[current_at]};
  if (previous >= start_position) {
    before = batch_slot(batch_values, batch_scores, position_embedding, previous - start_position,
                        previous, element, width, ratio);
  }
  state_values[g] = before.value;
  state_scores[g] = before.score;
  state_values[current_at] = now.value;
  state_scores[current_at] = now.score;
}

namespace {

const dim3 kBlock(kStateBlock);

dim3 state_grid(int32_t head_dim, int32_t ratio) {
  return dim3(blocks_for(compressed_state_values(head_dim, ratio), kStateBlock));
}

}  // namespace

KernelResult launch_kernel_comp_store_one(hipStream_t stream, const float* value_row,
                                          const float* score_row, float* state_values,
                                          float* state_scores, const float* position_embedding,
                                          int32_t head_dim, int32_t ratio, int32_t position) {
  hipLaunchKernelGGL(kernel_comp_store_one, state_grid(head_dim, ratio), kBlock, 0, stream,
                     value_row, score_row, state_values, state_scores, position_embedding, head_dim,
                     ratio, position);
  return check_launch("kernel_comp_store_one");
}

KernelResult launch_kernel_comp_pool_emit(hipStream_t stream, float* row, float* state_values,
                                          float* state_scores, int32_t head_dim, int32_t ratio) {
  hipLaunchKernelGGL(kernel_comp_pool_emit, dim3(blocks_for(head_dim, kStateBlock)), kBlock, 0,
                     stream, row, state_values, state_scores, head_dim, ratio);
  return check_launch("kernel_comp_pool_emit");
}

KernelResult launch_kernel_comp_shift_ratio4(hipStream_t stream, float* state_values,
                                             float* state_scores, int32_t width) {
  const int64_t group = static_cast<int64_t>(kCompressedPreviousSlots) * width;
  hipLaunchKernelGGL(kernel_comp_shift_ratio4, dim3(blocks_for(group, kStateBlock)), kBlock, 0,
                     stream, state_values, state_scores, width);
  return check_launch("kernel_comp_shift_ratio4");
}

KernelResult launch_kernel_comp_prefill_pool_batch(
    hipStream_t stream, float* first_row, const float* batch_values, const float* batch_scores,
    const float* state_values, const float* state_scores, const float* position_embedding,
    int32_t head_dim, int32_t ratio, int32_t start_position, int32_t row_count, int32_t replay) {
  const dim3 grid(blocks_for(head_dim, kStateBlock), static_cast<uint32_t>(row_count), 1);
  hipLaunchKernelGGL(kernel_comp_prefill_pool_batch, grid, kBlock, 0, stream, first_row,
                     batch_values, batch_scores, state_values, state_scores, position_embedding,
                     head_dim, ratio, start_position, row_count, replay);
  return check_launch("kernel_comp_prefill_pool_batch");
}

KernelResult launch_kernel_comp_state_from_batch(hipStream_t stream, float* state_values,
                                                 float* state_scores, const float* batch_values,
                                                 const float* batch_scores,
                                                 const float* position_embedding, int32_t head_dim,
                                                 int32_t ratio, int32_t start_position,
                                                 int32_t token_count) {
  hipLaunchKernelGGL(kernel_comp_state_from_batch, state_grid(head_dim, ratio), kBlock, 0, stream,
                     state_values, state_scores, batch_values, batch_scores, position_embedding,
                     head_dim, ratio, start_position, token_count);
  return check_launch("kernel_comp_state_from_batch");
}

PARVELIN_REGISTER_KERNEL(kernel_comp_store_one);
PARVELIN_REGISTER_KERNEL(kernel_comp_pool_emit);
PARVELIN_REGISTER_KERNEL(kernel_comp_shift_ratio4);
PARVELIN_REGISTER_KERNEL(kernel_comp_prefill_pool_batch);
PARVELIN_REGISTER_KERNEL(kernel_comp_state_from_batch);

}  // namespace parvelin::kernels

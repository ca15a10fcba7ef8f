// Router kernels: softmax over the 256 experts and the top-8 choice. The top-8 runs in one wave:
// each lane holds 8 of the 256 values, and 8 rounds of a wave-wide arg-max pick the winners
// (ties go to the lower expert id). The chosen weights are the chosen softmax probabilities
// renormalised over the 8, which is exp(l_i - max) over the sum of the 8 exponentials.
#include "backends/qwen35moe/gpu/q35_device.h"
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "backends/qwen35moe/gpu/q35_launch.h"
#include "gpu/kernel_registry.h"

namespace parvelin::qwen35moe {

namespace {

constexpr int kExperts = 256;
constexpr int kChosen = 8;
constexpr int kPerLane = kExperts / kWave;

// The wave's largest (value, id) pair, lower id first among equals.
__device__ __forceinline__ void wave_arg_max(float& value, int& id) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    const float other_value = __shfl_xor(value, offset, kWave);
    const int other_id = __shfl_xor(id, offset, kWave);
    if (other_value > value || (other_value == value && other_id < id)) {
      value = other_value;
      id = other_id;
    }
  }
}

// The 8 largest of 256 values by one wave, largest first: lane l looks at values[l + 32 j], and
// a taken mask (not an overwrite with -inf) keeps every pick a distinct, valid id even when
// values are -inf. NaN counts as -inf so that every lane agrees on the order.
__device__ __forceinline__ void wave_pick8(const float* values, float best[kChosen],
                                           int chosen[kChosen]) {
  const int lane = wave_lane();
  float mine[kPerLane];
  for (int j = 0; j < kPerLane; ++j) {
    const float v = values[lane + kWave * j];
    mine[j] = isnan(v) ? -INFINITY : v;
  }
  unsigned taken = 0;
  for (int k = 0; k < kChosen; ++k) {
    float value = -INFINITY;
    int id = kExperts;
    for (int j = 0; j < kPerLane; ++j) {
      if ((taken & (1u << j)) == 0 && (id == kExperts || mine[j] > value)) {
        value = mine[j];
        id = lane + kWave * j;
      }
    }
    wave_arg_max(value, id);
    if (id % kWave == lane) taken |= 1u << (id / kWave);
    chosen[k] = id;
    best[k] = value;
  }
}

// Lanes 0..7 write the 8 largest ids and their softmax probabilities renormalised over the 8;
// every lane gets the ids in `chosen`.
__device__ __forceinline__ void wave_top8(const float* values, int32_t* ids, float* weights,
                                          int chosen[kChosen]) {
  const int lane = wave_lane();
  float best[kChosen];
  wave_pick8(values, best, chosen);
  // The first pick is the maximum of all 256, so exp(l - max) keeps every term in range.
  float sum = 0.0f;
  for (int k = 0; k < kChosen; ++k) sum += expf(best[k] - best[0]);
  if (lane < kChosen) {
    float value = best[0];
    for (int k = 0; k < kChosen; ++k) value = k == lane ? best[k] : value;
    ids[lane] = chosen[lane];
    weights[lane] = expf(value - best[0]) / sum;
  }
}

// Softmax of 256 values in place by a block of 256 threads; partial holds 8 floats.
__device__ __forceinline__ void softmax_256(float* x, float* partial) {
  const int i = flat_thread();
  const float value = x[i];
  const float largest = block_max(value, partial);
  const float e = expf(value - largest);
  const float sum = block_sum(e, partial);
  x[i] = e / sum;
}

}  // namespace

__global__ void __launch_bounds__(32)
    q35_kernel_router_topk_decode(const float* logits, int32_t* ids, float* weights,
                                  const ExpertAddress* table_row, ExpertAddress* addresses) {
  int chosen[kChosen];
  wave_top8(logits, ids, weights, chosen);
  const int lane = wave_lane();
  if (table_row != nullptr && addresses != nullptr && lane < kChosen) {
    int id = chosen[0];
    for (int k = 0; k < kChosen; ++k) id = k == lane ? chosen[k] : id;
    addresses[lane] = table_row[id];
  }
}

__global__ void __launch_bounds__(256) q35_kernel_router_affinities(float* logits) {
  __shared__ float partial[kExperts / kWave];
  softmax_256(logits, partial);
}

__global__ void q35_kernel_router_softmax_batch(float* x, int n) {
  __shared__ float partial[kExperts / kWave];
  if (static_cast<int>(blockIdx.x) >= n) return;
  softmax_256(x + static_cast<int64_t>(blockIdx.x) * kExperts, partial);
}

// Probabilities in: the renormalised weights are p_i over the sum of the 8 chosen p.
__global__ void q35_kernel_router_topk_batch(int32_t* ids, float* weights,
                                             const float* probabilities, int n) {
  const int t = blockIdx.x * blockDim.y + threadIdx.y;
  if (t >= n) return;
  const int lane = wave_lane();
  float best[kChosen];
  int chosen[kChosen];
  wave_pick8(probabilities + static_cast<int64_t>(t) * kExperts, best, chosen);
  float sum = 0.0f;
  for (int k = 0; k < kChosen; ++k) sum += best[k];
  if (lane < kChosen) {
    float value = best[0];
    int id = chosen[0];
    for (int k = 0; k < kChosen; ++k) {
      value = k == lane ? best[k] : value;
      id = k == lane ? chosen[k] : id;
    }
    ids[static_cast<int64_t>(t) * kChosen + lane] = id;
    weights[static_cast<int64_t>(t) * kChosen + lane] = sum > 0.0f ? value / sum : 0.0f;
  }
}

hipError_t launch_q35_kernel_router_topk_decode(dim3 grid, dim3 block, hipStream_t stream,
                                                const float* logits, int32_t* ids, float* weights,
                                                const ExpertAddress* table_row,
                                                ExpertAddress* addresses) {
  Q35_LAUNCH(q35_kernel_router_topk_decode, logits, ids, weights, table_row, addresses);
}

hipError_t launch_q35_kernel_router_affinities(dim3 grid, dim3 block, hipStream_t stream,
                                               float* logits) {
  Q35_LAUNCH(q35_kernel_router_affinities, logits);
}

hipError_t launch_q35_kernel_router_softmax_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                  float* x, int n) {
  Q35_LAUNCH(q35_kernel_router_softmax_batch, x, n);
}

hipError_t launch_q35_kernel_router_topk_batch(dim3 grid, dim3 block, hipStream_t stream,
                                               int32_t* ids, float* weights,
                                               const float* probabilities, int n) {
  Q35_LAUNCH(q35_kernel_router_topk_batch, ids, weights, probabilities, n);
}

PARVELIN_REGISTER_KERNEL(q35_kernel_router_topk_decode);
PARVELIN_REGISTER_KERNEL(q35_kernel_router_affinities);
PARVELIN_REGISTER_KERNEL(q35_kernel_router_softmax_batch);
PARVELIN_REGISTER_KERNEL(q35_kernel_router_topk_batch);

}  // namespace parvelin::qwen35moe

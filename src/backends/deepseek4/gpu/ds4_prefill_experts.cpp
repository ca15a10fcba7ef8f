// The routed experts of one DeepSeek-4 layer for a whole prefill chunk. The host's (token,
// expert) pairs are sorted by expert and cut into tiles on the device, so that each expert's
// weights are read once per tile: MXFP4 experts through this backend's kernels (per-pair
// outputs, then a fixed-route sum), Q4_K experts through the catalog's tile kernels (the
// per-pair down kernel and the sum for a 2048-token chunk, atomic accumulation otherwise).
#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/gpu/ds4_experts.h"
#include "backends/deepseek4/gpu/ds4_prefill_gpu.h"
#include "backends/deepseek4/gpu/ds4_prefill_internal.h"
#include "backends/shared_gpu/launch.h"

namespace parvelin::deepseek4 {
namespace {

using shared_gpu::GpuContext;
using shared_gpu::launch_entry;

// Compared with the state's expert gate type to choose the MXFP4 path; any other type takes the
// Q4_K path.
constexpr int32_t kMxfp4 = 39;
// Pairs per tile: each tile of 16 (MXFP4) or 8 (Q4_K) pairs shares one expert's weights.
constexpr uint32_t kMxfp4Tile = 16;
constexpr uint32_t kQ4kTile = 8;
// Both paths zero this many bytes of the count buffer before each sort.
constexpr size_t kCountBytes = 257 * sizeof(uint32_t);

// Checks one HIP call through hip_call_ok, which records a failure with the text and this file and
// line.
#define HIP_OK(ctx, call, text) ::parvelin::shared_gpu::hip_call_ok(ctx, call, text, __FILE__, __LINE__)

// Labels passed to launch_entry for the four sort kernels, so the two paths report under different
// names.
struct Names {
  const char *count, *prefix, *scatter, *tiles;
};

// Counts, offsets, the pairs ordered by expert and the tile list, all on the device.
void sort_pairs(GpuContext* ctx, Ds4PrefillScratch& p, uint32_t pairs, uint32_t tile,
                const Names& names) {
  // The order is required: counts per expert from the selected ids, then offsets and cursors by
  // prefix sum, then the scatter that uses the cursors to place each pair index, then the tiles
  // cut from the counts; each kernel reads what the one before wrote on the same stream.
  hipStream_t st = ctx->stream;
  launch_entry(ctx, names.count, kernel_catalog_moe_count_pairs, st, p.counts,
               static_cast<const int32_t*>(p.selected), pairs);
  launch_entry(ctx, names.prefix, kernel_catalog_moe_prefix_pairs, st, p.offsets, p.cursors,
               static_cast<const uint32_t*>(p.counts));
  launch_entry(ctx, names.scatter, kernel_catalog_moe_scatter_pairs, st, p.sorted_pairs,
               p.cursors, static_cast<const int32_t*>(p.selected), pairs);
  launch_entry(ctx, names.tiles, kernel_catalog_moe_build_tiles, st, p.tile_count, p.tile_ids,
               p.tile_starts, static_cast<const uint32_t*>(p.counts), tile);
}

// Bundles the sort's six device arrays in the order PairTiles declares them.
PairTiles tiles_of(const Ds4PrefillScratch& p) {
  return {p.sorted_pairs, p.offsets, p.counts, p.tile_count, p.tile_ids, p.tile_starts};
}

// Reports a failed kernel launch at the caller's line, since the launchers themselves return
// nothing.
bool launched(GpuContext* ctx, int line) {
  return ::parvelin::shared_gpu::hip_call_ok(ctx, hipGetLastError(), "hipGetLastError()", __FILE__, line);
}

bool mxfp4_experts(GpuContext* ctx, Ds4PrefillScratch& p, int32_t n, int32_t used, int32_t K,
                   int32_t F, uint64_t gate_bytes, uint64_t up_bytes) {
  // Q8 groups hold 32 values, so K and F must be multiples of 32; the per-pair output buffer is
  // required here.
  if (K % 32 != 0 || F % 32 != 0 || p.pair_out == nullptr) return false;
  // Pairs are token-major: with n = 512 tokens and 6 experts used there are 3072 pairs, and pair p
  // belongs to token p / 6.
  const uint32_t pairs = uint32_t(n) * uint32_t(used);
  hipStream_t st = ctx->stream;
  if (!HIP_OK(ctx, hipMemsetAsync(p.counts, 0, kCountBytes, st),
              "hipMemsetAsync(counts, 0, 257 * sizeof(uint32_t), stream)")) {
    return false;
  }
  sort_pairs(ctx, p, pairs, kMxfp4Tile,
             {"mxfp4_moe_count_pairs", "mxfp4_moe_prefix_pairs", "mxfp4_moe_scatter_pairs",
              "mxfp4_moe_build_tiles"});
  // The q8k scratch holds n x K int8 quants with the f32 scales right after them; because K is a
  // multiple of 32 the scales start on a float boundary, e.g. byte 2,097,152 for n = 512, K =
  // 4096.
  auto* in_q8 = static_cast<int8_t*>(p.q8k);
  auto* in_scales = reinterpret_cast<float*>(in_q8 + int64_t{n} * K);
  auto* mid_q8 = static_cast<int8_t*>(p.mid);
  auto* mid_scales = reinterpret_cast<float*>(mid_q8 + int64_t{pairs} * F);
  // Grid y size covering every tile: each of the 256 experts adds at most one partial tile beyond
  // pairs / 16, e.g. 3072 pairs give 192 + 256 = 448 slots.
  const uint32_t slots = (pairs + kMxfp4Tile - 1) / kMxfp4Tile + 256;
  const auto* table = static_cast<const uint64_t*>(p.expert_ptrs);
  launch_ds4_mxfp4_quantize_q8(st, in_q8, in_scales, p.h, K, n);
  if (!launched(ctx, __LINE__)) return false;
  launch_ds4_mxfp4_gate_up_prefill(st, mid_q8, mid_scales, table, in_q8, in_scales, tiles_of(p),
                                   p.scores, gate_bytes, K, F, used, slots, ctx->swiglu_clamp);
  if (!launched(ctx, __LINE__)) return false;
  launch_ds4_mxfp4_down_prefill(st, p.pair_out, table, mid_q8, mid_scales, tiles_of(p),
                                gate_bytes + up_bytes, F, K, slots);
  if (!launched(ctx, __LINE__)) return false;
  // Sums each token's experts_used consecutive pair rows into moe_out, which the token-major pair
  // order makes possible.
  launch_ds4_moe_reduce_fixed_routes(st, p.moe_out, p.pair_out, uint32_t(K), uint32_t(used), n,
                                     256);
  return launched(ctx, __LINE__);
}

bool q4k_experts(GpuContext* ctx, Ds4PrefillScratch& p, int32_t n, int32_t used, int32_t K,
                 int32_t F, uint64_t gate_bytes, float parameter, uint64_t up_bytes) {
  // Q4_K and Q8_K work in 256-value blocks, so K and F must be multiples of 256.
  if (K % 256 != 0 || F % 256 != 0) return false;
  const uint32_t pairs = uint32_t(n) * uint32_t(used);
  // Only a chunk of exactly kQ4kPairChunk tokens with a pair buffer takes the per-pair kernel;
  // other sizes accumulate atomically and so need moe_out zeroed first.
  const bool per_pair = p.pair_out != nullptr && n == kQ4kPairChunk;
  hipStream_t st = ctx->stream;
  if (!HIP_OK(ctx, hipMemsetAsync(p.counts, 0, kCountBytes, st),
              "hipMemsetAsync(d_counts, 0, 257 * sizeof(uint32_t), s)")) {
    return false;
  }
  if (!per_pair &&
      !HIP_OK(ctx, hipMemsetAsync(p.moe_out, 0, size_t(n) * size_t(K) * sizeof(float), st),
              "hipMemsetAsync(d_ffn_out, 0, (size_t)n_tok * n_embd * sizeof(float), s)")) {
    return false;
  }
  sort_pairs(ctx, p, pairs, kQ4kTile,
             {"moe_count_pairs", "moe_prefix_pairs", "moe_scatter_pairs", "moe_build_tiles"});
  // Same tile bound as the MXFP4 path, with 8-pair tiles: e.g. 3072 pairs give 384 + 256 slots.
  const uint32_t bound = pairs / kQ4kTile + 256;
  const auto* table = static_cast<const uint64_t*>(p.expert_ptrs);
  auto* mid = static_cast<float*>(p.mid);
  shared_gpu::launch_q8k_quantize_rows(ctx, st, p.q8k, static_cast<const float*>(p.h), K, n);
  launch_entry(ctx, "moe_gate_up_tile8_q4k", kernel_catalog_moe_gate_up_tile8_q4k, st, mid, table,
               static_cast<const void*>(p.q8k), static_cast<const uint32_t*>(p.sorted_pairs),
               parameter, static_cast<const uint32_t*>(p.offsets),
               static_cast<const uint32_t*>(p.counts), static_cast<const uint32_t*>(p.tile_count),
               static_cast<const uint32_t*>(p.tile_ids),
               static_cast<const uint32_t*>(p.tile_starts), static_cast<const float*>(p.scores),
               gate_bytes, uint32_t(K / 256), uint32_t(F), uint32_t(used), bound);
  // The float gate/up results are requantised to Q8_K, one row of F values per pair, for the down
  // kernel.
  shared_gpu::launch_q8k_quantize_rows(ctx, st, p.mid_q8k, static_cast<const float*>(mid), F,
                                       int32_t(pairs));
  const uint64_t down = gate_bytes + up_bytes;
  if (per_pair) {
    launch_ds4_moe_down_tile8_q4k_pairs(st, p.pair_out, table, p.mid_q8k, p.sorted_pairs,
                                        p.offsets, p.counts, p.tile_count, p.tile_ids,
                                        p.tile_starts, down, uint32_t(F / 256), uint32_t(K),
                                        uint32_t(used), bound);
    launch_ds4_moe_reduce_fixed_routes(st, p.moe_out, p.pair_out, uint32_t(K), uint32_t(used), n,
                                       256);
  } else {
    launch_entry(ctx, "moe_down_tile8_q4k_atomic", kernel_catalog_moe_down_tile8_q4k_atomic, st,
                 p.moe_out, table, static_cast<const void*>(p.mid_q8k),
                 static_cast<const uint32_t*>(p.sorted_pairs),
                 static_cast<const uint32_t*>(p.offsets), static_cast<const uint32_t*>(p.counts),
                 static_cast<const uint32_t*>(p.tile_count),
                 static_cast<const uint32_t*>(p.tile_ids),
                 static_cast<const uint32_t*>(p.tile_starts), down, uint32_t(F / 256),
                 uint32_t(K), uint32_t(used), bound);
  }
  return true;
}

}  // namespace
}  // namespace parvelin::deepseek4

using namespace parvelin::deepseek4;

int ds4_gpu_moe_prefill(Ds4GpuContext* ctx, int32_t n_tok, int32_t n_experts_used, int32_t n_embd,
                        int32_t n_ff, uint64_t gate_bytes, float gate_up_param, uint64_t up_bytes,
                        void* const* expert_pointers, int32_t synchronize) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || expert_pointers == nullptr || n_tok <= 0) return -1;
  Ds4PrefillScratch& p = state->prefill;
  // The chunk must fit the scratch allocated by ds4_gpu_prefill_alloc, both in tokens and in
  // pairs.
  if (n_tok > p.capacity || n_experts_used < 1 ||
      int64_t{n_tok} * n_experts_used > p.pair_capacity || n_embd < 1 || n_ff < 1) {
    return -1;
  }
  // expert_pointers must hold kPrefillExpertSlots entries; each address is stored as a 64-bit
  // integer for the device table.
  for (int32_t i = 0; i < kPrefillExpertSlots; ++i) {
    p.host_expert_ptrs[size_t(i)] = reinterpret_cast<uint64_t>(expert_pointers[i]);
  }
  if (!HIP_OK(ctx,
              hipMemcpyAsync(p.expert_ptrs, p.host_expert_ptrs.data(),
                             kPrefillExpertSlots * sizeof(uint64_t), hipMemcpyHostToDevice,
                             ctx->stream),
              "hipMemcpyAsync(ctx->d_prefill_expert_ptrs, ctx->h_prefill_expert_ptrs, 256 * "
              "sizeof(void *), hipMemcpyHostToDevice, s)")) {
    return -1;
  }
  // The MXFP4 path always uses the context's clamp; the Q4_K path uses gate_up_param unless it is
  // 0, then the clamp.
  const bool ok =
      state->expert_gate_type == kMxfp4
          ? mxfp4_experts(ctx, p, n_tok, n_experts_used, n_embd, n_ff, gate_bytes, up_bytes)
          : q4k_experts(ctx, p, n_tok, n_experts_used, n_embd, n_ff, gate_bytes,
                        gate_up_param != 0.0f ? gate_up_param : ctx->swiglu_clamp, up_bytes);
  if (!ok) return -1;
  // Without synchronize the work stays queued and 0 only means it was queued.
  if (synchronize != 0 &&
      !HIP_OK(ctx, hipStreamSynchronize(ctx->stream), "hipStreamSynchronize(s)")) {
    return -1;
  }
  return 0;
}

// The routed experts of one MoE layer for a whole chunk, grouped by expert so that each unique
// expert's Q2_K weights are read once: one grouped launch over tiles of 8 rows of one expert,
// one launch over per-row weight addresses, or five launches per expert on F32 inputs. Then the
// shared expert's output and the routed sum join the hidden state; and the logits of one row.
#include <cstdio>
#include <vector>

#include "backends/glm52/gpu/glm_device_state.h"
#include "backends/glm52/gpu/glm_prefill_gpu.h"
#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/launch.h"
#include "settings/setting_keys.h"

namespace parvelin::glm52 {
namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;

// The grouped kernel works on tiles of up to 8 rows of one expert: an expert with 13 rows takes 2
// tiles.
constexpr int32_t kTileRows = 8;

// Zero bytes succeed without a call, so empty tables need no valid pointer; the copy is
// asynchronous, so the host memory must stay valid until the stream reaches it.
bool copy_in(GpuContext* ctx, void* device, const void* host, size_t bytes) {
  return bytes == 0 ||
         hipMemcpyAsync(device, host, bytes, hipMemcpyHostToDevice, ctx->stream) == hipSuccess;
}

// The expert-row tables of one call, checked: 1 <= u <= 512 and no more than the model's experts
// (the device tables hold one entry per expert), offsets chaining to a row total of at most
// n x experts-used, non-negative counts. Fills the tile offsets.
bool valid_tables(GlmPrefillScratch& s, int32_t u, int32_t experts, const int32_t* counts,
                  const int32_t* offsets, int64_t max_rows, int32_t* rows) {
  if (u < 1 || u > kPrefillMaxUnique || u > experts || counts == nullptr || offsets == nullptr) {
    return false;
  }
  const int64_t r = offsets[u];
  if (r < 0 || r > max_rows) return false;
  s.tiles[0] = 0;
  for (int32_t i = 0; i < u; ++i) {
    if (offsets[i] < 0 || counts[i] < 0 || int64_t(offsets[i]) + counts[i] > r ||
        int64_t(offsets[i + 1]) != int64_t(offsets[i]) + counts[i]) {
      return false;
    }
    // Running sum of ceil(count / 8) tiles per expert.
    s.tiles[size_t(i) + 1] = s.tiles[size_t(i)] + uint32_t((counts[i] + kTileRows - 1) / kTileRows);
  }
  *rows = int32_t(r);
  return true;
}

struct ExpertShape {
  // ne is the input width and mi the expert's hidden width; within each expert's block the up
  // matrix starts at gate_bytes and the down matrix at gate_bytes + up_bytes.
  int32_t ne, mi;
  uint64_t gate_bytes, up_bytes;
};

bool grouped(GpuContext* ctx, GlmPrefillScratch& s, const ExpertShape& e, int32_t n, int32_t u,
             int32_t rows, const uint64_t* pointers, const int32_t* counts,
             const int32_t* offsets) {
  hipStream_t stream = ctx->stream;
  // row_token and row_weight were copied by the caller; these add the pointer, count, offset and
  // tile tables, read straight from the caller's arrays by async copies.
  if (!copy_in(ctx, s.row_ptr, pointers, size_t(u) * sizeof(uint64_t)) ||
      !copy_in(ctx, s.expert_rows, counts, size_t(u) * sizeof(uint32_t)) ||
      !copy_in(ctx, s.expert_offsets, offsets, size_t(u + 1) * sizeof(uint32_t)) ||
      !copy_in(ctx, s.expert_tiles, s.tiles.data(), size_t(u + 1) * sizeof(uint32_t))) {
    return false;
  }
  const int32_t tiles = int32_t(s.tiles[size_t(u)]);
  // Quantizes all n token inputs once; the grouped kernels find each row's token through
  // row_token.
  shared_gpu::launch_q8k_quantize_rows(ctx, stream, s.in_q8k, s.norm, e.ne, n);
  shared_gpu::launch_q2k_matvec_dp4a_grouped_8(ctx, stream, s.row_ptr, s.in_q8k, s.row_token,
                                               s.expert_rows, s.expert_offsets, s.expert_tiles,
                                               s.egate, u, tiles, e.mi, e.ne, 0, 1);
  shared_gpu::launch_q2k_matvec_dp4a_grouped_8(ctx, stream, s.row_ptr, s.in_q8k, s.row_token,
                                               s.expert_rows, s.expert_offsets, s.expert_tiles,
                                               s.eup, u, tiles, e.mi, e.ne, e.gate_bytes, 1);
  shared_gpu::launch_silu_mul(ctx, stream, s.egate, s.eup, rows * e.mi);
  shared_gpu::launch_q8k_quantize_rows(ctx, stream, s.act_q8k, s.egate, e.mi, rows);
  shared_gpu::launch_q2k_matvec_dp4a_grouped_8(
      ctx, stream, s.row_ptr, s.act_q8k, s.row_token, s.expert_rows, s.expert_offsets,
      s.expert_tiles, s.edown, u, tiles, e.ne, e.mi, e.gate_bytes + e.up_bytes, 0);
  // Combines each row's down output into its token's slot of s.o using row_token and row_weight,
  // which is why the caller zeroes s.o first.
  shared_gpu::launch_moe_scatter_down(ctx, stream, s.o, s.edown, s.row_token, s.row_weight, e.ne,
                                      rows);
  return true;
}

bool per_row(GpuContext* ctx, GlmPrefillScratch& s, const ExpertShape& e, int32_t u, int32_t rows,
             const uint64_t* pointers, const int32_t* counts, const int32_t* offsets) {
  hipStream_t stream = ctx->stream;
  // Expands one pointer per expert into one per row: counts {2, 1}, offsets {0, 2, 3} and pointers
  // {A, B} give {A, A, B}.
  std::vector<uint64_t> addresses(static_cast<size_t>(rows));
  for (int32_t i = 0; i < u; ++i) {
    for (int32_t r = 0; r < counts[i]; ++r) addresses[size_t(offsets[i] + r)] = pointers[i];
  }
  // A blocking copy: the host array dies with this call.
  if (hipMemcpy(s.row_ptr, addresses.data(), addresses.size() * sizeof(uint64_t),
                hipMemcpyHostToDevice) != hipSuccess) {
    return false;
  }
  // Quantizes only the rows' own token inputs, looked up through row_token.
  shared_gpu::launch_q8k_quantize_indexed(ctx, stream, s.in_q8k, s.norm, s.row_token, e.ne, rows);
  shared_gpu::launch_q2k_matvec_dp4a_experts(ctx, stream, s.row_ptr, s.in_q8k, s.egate, rows, e.mi,
                                             e.ne, 0, 1);
  shared_gpu::launch_q2k_matvec_dp4a_experts(ctx, stream, s.row_ptr, s.in_q8k, s.eup, rows, e.mi,
                                             e.ne, e.gate_bytes, 1);
  shared_gpu::launch_silu_mul(ctx, stream, s.egate, s.eup, rows * e.mi);
  shared_gpu::launch_q8k_quantize_rows(ctx, stream, s.act_q8k, s.egate, e.mi, rows);
  shared_gpu::launch_q2k_matvec_dp4a_experts(ctx, stream, s.row_ptr, s.act_q8k, s.edown, rows, e.ne,
                                             e.mi, e.gate_bytes + e.up_bytes, 1);
  shared_gpu::launch_moe_scatter_down(ctx, stream, s.o, s.edown, s.row_token, s.row_weight, e.ne,
                                      rows);
  return true;
}

// Uses no device tables: each non-empty expert runs on the F32 inputs with its tokens and weights
// at offsets[i] of the device arrays. Reusing egate, eup and edown from offset 0 relies on stream
// order between experts.
void per_expert(GpuContext* ctx, GlmPrefillScratch& s, const ExpertShape& e, int32_t u,
                const uint64_t* pointers, const int32_t* counts, const int32_t* offsets) {
  hipStream_t stream = ctx->stream;
  for (int32_t i = 0; i < u; ++i) {
    const int32_t c = counts[i];
    if (c == 0) continue;
    const void* base = reinterpret_cast<const void*>(pointers[i]);
    const int32_t* tokens = s.row_token + offsets[i];
    const float* weights = s.row_weight + offsets[i];
    shared_gpu::launch_q2k_batch_indexed_8(ctx, stream, base, uint64_t{0}, s.norm, tokens, s.egate,
                                           e.mi, e.ne, c);
    shared_gpu::launch_q2k_batch_indexed_8(ctx, stream, base, e.gate_bytes, s.norm, tokens, s.eup,
                                           e.mi, e.ne, c);
    shared_gpu::launch_silu_mul(ctx, stream, s.egate, s.eup, c * e.mi);
    shared_gpu::launch_q2k_batch_contig_8(ctx, stream, base, e.gate_bytes + e.up_bytes, s.egate,
                                          s.edown, e.ne, e.mi, c);
    shared_gpu::launch_moe_scatter_down(ctx, stream, s.o, s.edown, tokens, weights, e.ne, c);
  }
}

}  // namespace

// Runs after g52_gpu_glm_prefill_attention returned 0 for the layer. The grouped path is
// preferred, then per-row; with no rows, per_expert finds every count zero and adds nothing.
int g52_gpu_glm_prefill_moe(GlmGpuContext* ctx, int32_t n, int32_t u,
                            const uint64_t* expert_pointers, const int32_t* row_counts,
                            const int32_t* row_offsets, const int32_t* row_tokens,
                            const float* row_weights) {
  GlmDecodeBuffers* b = glm_state(ctx);
  if (b == nullptr || n < 2 || n > b->prefill.capacity) return -1;
  GlmPrefillScratch& s = b->prefill;
  hipStream_t stream = ctx->stream;
  // The routed sum accumulates into s.o, so it starts from zero.
  if (hipMemsetAsync(s.o, 0, size_t(n) * size_t(b->ne) * sizeof(float), stream) != hipSuccess) {
    return -1;
  }
  const bool grouped_on =
      !shared_gpu::setting_off(Family::Glm, settings::kGlmPrefillQ2GroupedDp4aKey);
  const bool per_row_on = !shared_gpu::setting_off(Family::Glm, settings::kGlmPrefillQ2Dp4aKey);
  int32_t rows = 0;
  // Rows may not exceed n × experts-used entries.
  if (!valid_tables(s, u, ctx->n_experts_total, row_counts, row_offsets,
                    int64_t(n) * ctx->n_experts_used, &rows) ||
      expert_pointers == nullptr ||
      (rows > 0 && (row_tokens == nullptr || row_weights == nullptr))) {
    return -1;
  }
  if (!copy_in(ctx, s.row_token, row_tokens, size_t(rows) * sizeof(int32_t)) ||
      !copy_in(ctx, s.row_weight, row_weights, size_t(rows) * sizeof(float))) {
    return -1;
  }
  const ExpertShape e{b->ne, b->mi, b->expert_gate_bytes, b->expert_up_bytes};
  if (grouped_on && rows > 0) {
    if (!grouped(ctx, s, e, n, u, rows, expert_pointers, row_counts, row_offsets)) return -1;
  } else if (per_row_on && rows > 0) {
    if (!per_row(ctx, s, e, u, rows, expert_pointers, row_counts, row_offsets)) return -1;
  } else {
    per_expert(ctx, s, e, u, expert_pointers, row_counts, row_offsets);
  }
  // s.o gains the shared expert's output, or the zeros written when there is none, and then joins
  // the residual.
  shared_gpu::launch_vec_add_batch(ctx, stream, s.o, s.o, s.ffn_out, b->ne, n);
  shared_gpu::launch_vec_add_batch(ctx, stream, s.x, s.x, s.o, b->ne, n);
  return 0;
}

// Final-norms row i of the prefill state and projects it to vocab_size logits, returned in the
// host buffer h_logits, which the next call overwrites; nullptr on a bad index or failed
// synchronize.
float* g52_gpu_glm_prefill_logits(GlmGpuContext* ctx, int32_t i) {
  GlmDecodeBuffers* b = glm_state(ctx);
  if (b == nullptr || i < 0 || i >= b->prefill.capacity) return nullptr;
  hipStream_t stream = ctx->stream;
  shared_gpu::launch_rms_norm(ctx, stream, b->prefill.x + size_t(i) * size_t(b->ne),
                              b->d_output_norm, b->d_norm, b->ne, b->eps);
  shared_gpu::matvec_dispatch(ctx, stream, b->output_head.data, b->output_head.type, b->d_norm,
                              b->d_logits, b->vocab_size, b->ne);
  hipMemcpyAsync(b->h_logits, b->d_logits, size_t(b->vocab_size) * sizeof(float),
                 hipMemcpyDeviceToHost, stream);
  return hipStreamSynchronize(stream) == hipSuccess ? b->h_logits : nullptr;
}

}  // namespace parvelin::glm52

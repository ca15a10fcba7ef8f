// Routing-frequency counters: one u32 per (compact MoE row, expert), wrapping at 2^32.
#include <cstdio>
#include <new>

#include "backends/shared_gpu/expert_bridge.h"

namespace parvelin::shared_gpu {

// Sets up the counter table once: n_experts_total × moe_rows u32 cells, zero-filled. A null
// context, an already enabled context, or an empty dimension returns with nothing changed. A
// failed allocation also returns silently and leaves counting off, so freq_counts keeps returning
// null.
void freq_enable(GpuContext* ctx) {
  if (ctx == nullptr || ctx->freq_enabled) return;
  const int64_t cells = static_cast<int64_t>(ctx->n_experts_total) * ctx->moe_rows;
  if (cells <= 0) return;
  // The trailing `()` value-initializes the array, so every counter starts at 0.
  ctx->freq_counts = new (std::nothrow) uint32_t[static_cast<size_t>(cells)]();
  if (ctx->freq_counts == nullptr) return;
  ctx->freq_enabled = true;
  std::fprintf(stderr, "GPU: expert frequency counting enabled (%d layers × %d experts)\n",
               ctx->moe_rows, ctx->n_experts_total);
}

uint32_t* freq_counts(GpuContext* ctx) {
  return ctx != nullptr && ctx->freq_enabled ? ctx->freq_counts : nullptr;
}

void freq_dims(GpuContext* ctx, int32_t* rows, int32_t* experts) {
  if (ctx == nullptr) return;
  if (rows != nullptr) *rows = ctx->moe_rows;
  if (experts != nullptr) *experts = ctx->n_experts_total;
}

// Adds one to a counter for each of the count routed expert ids of a layer. Calls made before
// freq_enable, or with any argument out of range, are ignored.
void freq_add(GpuContext* ctx, int32_t layer, const int32_t* expert_ids, int32_t count) {
  if (ctx == nullptr || !ctx->freq_enabled || expert_ids == nullptr ||
      ctx->moe_row_of_layer == nullptr || layer < 0 || layer >= ctx->n_layers || count <= 0) {
    return;
  }
  // Layers are mapped to compact MoE rows, and a negative row skips the layer. The cell is row ×
  // n_experts_total + expert id; for example row 2, 64 experts and id 5 give cell 133.
  const int32_t row = ctx->moe_row_of_layer[layer];
  if (row < 0 || row >= ctx->moe_rows) return;
  const int64_t cells = static_cast<int64_t>(ctx->moe_rows) * ctx->n_experts_total;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t index = static_cast<int64_t>(row) * ctx->n_experts_total + expert_ids[i];
    if (index >= 0 && index < cells) ++ctx->freq_counts[index];
  }
}

}  // namespace parvelin::shared_gpu

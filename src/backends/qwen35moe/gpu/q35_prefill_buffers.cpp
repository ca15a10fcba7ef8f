// The prefill buffers, allocated together for a token capacity: all of them or none.
#include <functional>
#include <string>

#include "backends/qwen35moe/gpu/q35_prefill.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"

namespace parvelin::qwen35moe {
namespace {

// One buffer of the list: its name in messages, its owner and its elements per token (or in
// all, for the fixed-size ones).
struct BufferPlan {
  // Name used in the failure text as "allocating <name>: <HIP error>".
  const char* name;
  // Captures the owning DeviceArray by reference, so the plan must not outlive the context whose
  // buffers it names.
  std::function<void(void*)> take;  // hands the allocation to its owner
  // A count of elements of the owner's type, not bytes; the byte size is this times element_bytes.
  uint64_t elements;
  uint64_t element_bytes;
};

template <class T>
BufferPlan plan(const char* name, DeviceArray<T>& owner, uint64_t elements) {
  // The element size comes from the owner's type, so the byte count always matches the array that
  // receives the pointer.
  return {name, [&owner](void* p) { owner.reset(static_cast<T*>(p)); }, elements, sizeof(T)};
}

}  // namespace

bool q35_allocate_prefill_buffers(QwenGpuContext& ctx, int32_t tokens) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  const auto n = static_cast<uint64_t>(tokens);
  const uint64_t q8 = prefill_q8_values(s);
  const uint64_t hidden = expert_intermediate_values(s);
  // One entry per token and chosen expert: 4 tokens with experts_used 8 give 32 pairs for the id,
  // weight, sorted-pair and expert-output buffers.
  const uint64_t pairs = n * s.experts_used;
  const uint64_t tiles = prefill_tile_capacity(s, n);
  // The order here is the allocation order, so a failure names the first buffer that could not be
  // allocated.
  const BufferPlan plans[] = {
      plan("prefill residual stream", b.residual, n * s.embedding),
      plan("prefill normalized state", b.normalized, n * s.embedding),
      plan("prefill scratch A", b.scratch_a, n * prefill_wide_floats(s)),
      plan("prefill scratch B", b.scratch_b, n * prefill_wide_floats(s)),
      plan("prefill scratch C", b.scratch_c, n * prefill_narrow_floats(s)),
      plan("prefill scratch D", b.scratch_d, n * prefill_wide_floats(s)),
      plan("prefill scratch E", b.scratch_e, n * prefill_narrow_floats(s)),
      plan("prefill shared-expert output", b.shared_output, n * s.embedding),
      plan("prefill shared-expert Q8 intermediate", b.shared_q8, n * s.shared_hidden),
      plan("prefill shared-expert Q8 intermediate scales", b.shared_q8_scales,
           n * s.shared_hidden / kQ8ValuesPerScale),
      plan("prefill router probabilities", b.router_probabilities, n * s.experts),
      plan("prefill selected experts", b.selected_experts, pairs),
      plan("prefill selected weights", b.selected_weights, pairs),
      plan("prefill Q8 input", b.q8_input, n * q8),
      plan("prefill Q8 scales", b.q8_scales, n * q8 / kQ8ValuesPerScale),
      plan("prefill expert intermediate", b.expert_intermediate, n * hidden),
      plan("prefill expert Q8 intermediate", b.expert_q8, n * hidden),
      plan("prefill expert Q8 intermediate scales", b.expert_q8_scales,
           n * hidden / kQ8ValuesPerScale),
      plan("prefill expert output", b.expert_output, pairs * s.embedding),
      plan("prefill expert counts", b.expert_counts, s.experts + 1),
      plan("prefill expert offsets", b.expert_offsets, s.experts + 1),
      plan("prefill expert cursors", b.expert_cursors, s.experts + 1),
      plan("prefill sorted expert pairs", b.sorted_pairs, pairs),
      plan("prefill expert tile ids", b.tile_ids, tiles),
      plan("prefill expert tile starts", b.tile_starts, tiles),
      plan("prefill expert tile count", b.tile_count, 1),
  };
  // Ties the list to the 26 buffers the header promises.
  static_assert(sizeof(plans) / sizeof(plans[0]) == 26);
  // The capacity stays 0 until every buffer is in place, so a half-built set never claims to hold
  // any tokens.
  b.capacity = 0;
  for (const BufferPlan& p : plans) {
    void* pointer = nullptr;
    if (hipError_t e = hipMalloc(&pointer, p.elements * p.element_bytes); e != hipSuccess) {
      q35_set_hip_error(ctx, std::string("allocating ") + p.name, e);
      // Replacing the whole set drops the buffers already taken in this loop as well, keeping the
      // all-or-none rule; the failed pointer was never handed to an owner.
      ctx.prefill = PrefillBuffers{};
      return false;
    }
    // Each owner takes its pointer as soon as it is allocated, so a later failure can drop it with
    // the rest.
    p.take(pointer);
  }
  b.capacity = tokens;
  return true;
}

}  // namespace parvelin::qwen35moe

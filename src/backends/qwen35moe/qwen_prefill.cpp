// The prefill operation: the refusals that change nothing, then the batched pass on the GPU,
// whole when every expert is resident, else layer by layer with the host placing each layer's
// experts. A GPU table without the batched prefill entries declines, and the caller feeds the
// tokens one decode step at a time. Once the GPU has begun, any failure poisons the instance.
#include <algorithm>
#include <limits>
#include <string>

#include "backends/qwen35moe/qwen_backend.h"
#include "backends/qwen35moe/qwen_prefill_routes.h"

namespace parvelin::qwen35moe {
namespace {

// Clamps at the largest uint64_t instead of wrapping, so statistics counters stick at the maximum.
// With a one below the maximum and b of 5, the test a > max - 5 holds and the maximum is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

// Cleanup for any failure after GPU work has begun. drain runs before the expert leases are
// released, then the instance is marked poisoned, and the error is handed back unchanged for the
// caller to wrap.
NativeEngineError QwenBackend::abort_prefill(NativeEngineError error) {
  drain();
  release_expert_leases();
  poisoned_ = true;
  return error;
}

// Runs the whole batch in one GPU call when every expert is resident. On success every routed
// expert use counts as resident: layers times experts_used times tokens. The production shape
// gives 40 x 8 = 320 uses per token, or 32000 for 100 tokens.
EngineResult<std::vector<float>> QwenBackend::prefill_resident(const std::vector<TokenId>& tokens,
                                                               int32_t start_position) {
  const auto n = static_cast<int32_t>(tokens.size());
  std::vector<float> logits(shape_.vocab, 0.0f);
  if (gpu_table_.prefill(gpu_, tokens.data(), n, start_position, gate_bytes_, up_bytes_,
                         logits.data(), static_cast<int32_t>(shape_.vocab)) != 0) {
    NativeEngineError error = gpu_error("batched GPU prefill");
    drain();
    poisoned_ = true;
    return unexpected(std::move(error));
  }
  const uint64_t per_token = uint64_t{shape_.layers} * shape_.experts_used;
  // Compares n with max / per_token before multiplying, so an oversized product clamps to the
  // maximum instead of wrapping.
  const uint64_t uses = uint64_t(n) > std::numeric_limits<uint64_t>::max() / per_token
                            ? std::numeric_limits<uint64_t>::max()
                            : per_token * uint64_t(n);
  resident_expert_uses_ = saturating_add(resident_expert_uses_, uses);
  return logits;
}

// Fills table, indexed by expert id, with a device address for each distinct expert the layer's
// routes use. Resident experts are leased from the cache in chunks of at most kMaxAcquire. The
// rest are read directly and uploaded into the per-layer miss slab in chunks of at most
// kMaxDirectRead. Errors return without poisoning; prefill_partial passes them through
// abort_prefill.
EngineResult<void> QwenBackend::place_prefill_experts(uint32_t layer, std::span<const int32_t> ids,
                                                      std::span<const uint8_t> residency,
                                                      std::vector<void*>& table) {
  auto sorted = sort_layer_experts(ids, residency);
  if (!sorted) {
    return engine_fail(
        NativeErrorKind::ExecutionFailed,
        "Qwen GPU prefill router returned invalid expert id " + std::to_string(sorted.error()));
  }
  // Cleared first so that no address from the previous layer survives for an expert this layer
  // does not use.
  std::fill(table.begin(), table.end(), nullptr);
  const std::vector<int32_t>& resident = sorted->resident;
  for (size_t at = 0; at < resident.size(); at += runtime::kMaxAcquire) {
    const auto chunk =
        std::span(resident).subspan(at, std::min(runtime::kMaxAcquire, resident.size() - at));
    auto addresses = runtime_->acquire_experts(static_cast<int32_t>(layer), chunk);
    if (!addresses)
      return engine_fail(NativeErrorKind::ResourceExhausted, addresses.error().message);
    for (size_t i = 0; i < chunk.size(); ++i)
      table[static_cast<size_t>(chunk[i])] = (*addresses)[i];
  }
  const std::vector<int32_t>& missing = sorted->missing;
  if (missing.empty()) return {};
  // Experts the cache does not hold are read straight from the image into a slab that lives for
  // this layer only; they never enter the cache.
  prefill_miss_uploads_ = saturating_add(prefill_miss_uploads_, missing.size());
  // One slab holds every missing expert of the layer, at slot at + i for the i-th missing id. With
  // 10 missing experts and chunks of 4, the slots run 0-3, 4-7, 8-9.
  if (gpu_table_.prefill_miss_slab(gpu_, static_cast<int32_t>(missing.size()), expert_stride_) !=
      0) {
    return unexpected(gpu_error("allocating partial prefill expert overflow"));
  }
  for (size_t at = 0; at < missing.size(); at += runtime::kMaxDirectRead) {
    const auto chunk =
        std::span(missing).subspan(at, std::min(runtime::kMaxDirectRead, missing.size() - at));
    auto staged = runtime_->read_experts_direct(layer, chunk);
    if (!staged) return engine_fail(NativeErrorKind::ResourceExhausted, staged.error().message);
    for (size_t i = 0; i < chunk.size(); ++i) {
      void* slot = gpu_table_.prefill_miss_upload(gpu_, static_cast<int32_t>(at + i), (*staged)[i],
                                                  expert_stride_);
      if (slot == nullptr) {
        NativeEngineError error = gpu_error("uploading partial prefill experts");
        (void)gpu_table_.synchronize_main(gpu_);
        return unexpected(std::move(error));
      }
      table[static_cast<size_t>(chunk[i])] = slot;
    }
    // The next direct read reuses the staging buffers these copies read from.
    if (gpu_table_.synchronize_main(gpu_) != 0) {
      return unexpected(gpu_error("uploading partial prefill experts"));
    }
  }
  return {};
}

// Runs the batch layer by layer when not every expert is resident. For each layer the GPU does
// attention and routing, then the host reads residency, optionally rewrites routes and places the
// experts, and finally the GPU runs the expert part through that table. The buffers are allocated
// once and reused across layers; weights and probabilities stay empty unless approximate_prefill
// is set. With 100 tokens, ids holds 800 routes.
EngineResult<std::vector<float>> QwenBackend::prefill_partial(const std::vector<TokenId>& tokens,
                                                              int32_t start_position) {
  const auto n = static_cast<int32_t>(tokens.size());
  if (gpu_table_.prefill_partial_begin(gpu_, tokens.data(), n, start_position) != 0) {
    return unexpected(abort_prefill(gpu_error("starting partial batched GPU prefill")));
  }
  const bool approximate = settings_.approximate_prefill;
  const size_t pairs = tokens.size() * shape_.experts_used;
  std::vector<int32_t> ids(pairs, 0);
  std::vector<float> weights(approximate ? pairs : 0, 0.0f);
  std::vector<float> probabilities(approximate ? tokens.size() * shape_.experts : 0, 0.0f);
  std::vector<uint8_t> residency(shape_.experts, 0);
  std::vector<void*> table(shape_.experts, nullptr);
  // Capped at 256 before narrowing to uint32_t, so a larger setting cannot wrap.
  const PrefillProtection protection{
      settings_.prefill_weight_protect,
      static_cast<uint32_t>(std::min<uint64_t>(settings_.prefill_protect_experts, 256))};
  for (uint32_t layer = 0; layer < shape_.layers; ++layer) {
    if (gpu_table_.prefill_partial_route(gpu_, layer, start_position, n, ids.data(),
                                         approximate ? weights.data() : nullptr,
                                         approximate ? probabilities.data() : nullptr) != 0) {
      return unexpected(abort_prefill(gpu_error("partial prefill attention and routing")));
    }
    release_expert_leases();  // the previous layer's experts have been used
    // Residency is read once per layer after routing, and both freeze_prefill_routes and
    // place_prefill_experts work from this same snapshot.
    if (auto map = runtime_->expert_residency_map(layer, residency); !map) {
      return unexpected(abort_prefill(
          NativeEngineError::of(NativeErrorKind::ResourceExhausted, map.error().message)));
    }
    if (approximate) {
      auto moved = freeze_prefill_routes(ids, weights, probabilities, residency,
                                         shape_.experts_used, protection);
      if (!moved) return unexpected(abort_prefill(std::move(moved).error()));
      prefill_route_substitutions_ = saturating_add(prefill_route_substitutions_, *moved);
    }
    if (auto placed = place_prefill_experts(layer, ids, residency, table); !placed) {
      return unexpected(abort_prefill(std::move(placed).error()));
    }
    if (gpu_table_.prefill_partial_layer(gpu_, layer, n, gate_bytes_, up_bytes_, table.data(),
                                         approximate ? ids.data() : nullptr,
                                         approximate ? weights.data() : nullptr) != 0) {
      return unexpected(abort_prefill(gpu_error("partial prefill expert execution")));
    }
  }
  std::vector<float> logits(shape_.vocab, 0.0f);
  if (gpu_table_.prefill_partial_end(gpu_, n, logits.data(), static_cast<int32_t>(shape_.vocab)) !=
      0) {
    return unexpected(abort_prefill(gpu_error("finishing partial batched GPU prefill")));
  }
  // The last layer's leases are held until the final step has succeeded; on failure, abort_prefill
  // releases them.
  release_expert_leases();
  return logits;
}

// Every refusal before the has_prefill check returns before any GPU work and leaves the state
// untouched. A start of 2147483000 with 1000 tokens overflows int32_t and is refused. The declined
// case returns empty logits without moving position_, which advances only when the chosen pass
// succeeds.
EngineResult<PrefillLogits> QwenBackend::prefill(const std::vector<TokenId>& tokens,
                                                 int32_t start_position,
                                                 std::optional<CancelFlags> cancel) {
  if (tokens.empty()) {
    return engine_fail(NativeErrorKind::InvalidInput, "cannot prefill an empty token sequence");
  }
  if (!settings_.batched_prefill) {
    return engine_fail(NativeErrorKind::InvalidInput,
                       "Qwen production sessions require native GPU prefill");
  }
  if (cancel && cancel->any_set()) {
    return engine_fail(NativeErrorKind::Cancelled, "prefill was cancelled");
  }
  if (auto ok = check_step_start(start_position); !ok) return unexpected(std::move(ok).error());
  // Checked first so that the cast to int32_t in the overflow test cannot truncate the count.
  if (tokens.size() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return engine_fail(NativeErrorKind::InvalidInput, "prefill token count exceeds i32");
  }
  int32_t end = 0;
  if (__builtin_add_overflow(start_position, static_cast<int32_t>(tokens.size()), &end)) {
    return engine_fail(NativeErrorKind::InvalidInput, "prefill position overflow");
  }
  // Declined: no batched prefill entries in this GPU table.
  if (!gpu_table_.has_prefill()) return PrefillLogits{};
  auto logits = all_resident_ ? prefill_resident(tokens, start_position)
                              : prefill_partial(tokens, start_position);
  if (!logits) return unexpected(std::move(logits).error());
  position_ = end;
  return PrefillLogits{std::move(*logits)};
}

}  // namespace parvelin::qwen35moe

// The model-state operations of a loaded Qwen backend: reset, prefix restore and checkpoints,
// cache seeding, the prompt length for cache-aware routing, statistics and frequency telemetry.
#include "backends/qwen35moe/qwen_backend.h"

#include <limits>

#include "backends/qwen35moe/qwen_gpu_error.h"

namespace parvelin::qwen35moe {
namespace {

// The largest i32 value, used to refuse inputs that would not survive the later narrowing to
// int32_t.
constexpr uint64_t kI32Max = 2147483647;

// Clamps at the u64 maximum instead of wrapping, so the summed statistics stop at the ceiling
// rather than restarting from small values.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace

// gpu_table_ is bound by reference to *config.gpu, so that table must outlive the backend. gpu_ is
// a raw pointer that the destructor hands back to the table.
QwenBackend::QwenBackend(const QwenBackendConfig& config, LoadSettings settings, QwenImage image,
                         std::unique_ptr<runtime::ExpertRuntime> runtime, QwenGpuContext* gpu)
    : shape_(config.shape),
      gpu_table_(*config.gpu),
      settings_(std::move(settings)),
      image_(std::move(image)),
      runtime_(std::move(runtime)),
      gpu_(gpu) {}

QwenBackend::~QwenBackend() {
  gpu_table_.destroy(gpu_);
  // The leases go before the runtime's cache shuts down, whatever the placement.
  if (runtime_) runtime_->release_held_leases();
}

void QwenBackend::set_placement(uint64_t expert_stride, uint64_t gate_bytes, uint64_t up_bytes,
                                uint64_t context_size, bool all_resident) {
  expert_stride_ = expert_stride;
  gate_bytes_ = gate_bytes;
  up_bytes_ = up_bytes;
  context_size_ = context_size;
  all_resident_ = all_resident;
}

NativeEngineError QwenBackend::gpu_error(std::string_view what) const {
  return qwen_gpu_error(gpu_table_, gpu_, what);
}

void QwenBackend::drain() const { (void)gpu_table_.synchronize(gpu_); }

// With every expert resident, or with no cache state, there are no leases to release.
void QwenBackend::release_expert_leases() {
  if (!all_resident_ && runtime_->cache_state() != nullptr) runtime_->release_held_leases();
}

// Leases are released even when the GPU reset fails. Position and the poison flag are cleared only
// on success, so after a failed reset a poisoned session stays poisoned.
EngineResult<void> QwenBackend::gpu_reset() {
  const int32_t status = gpu_table_.reset(gpu_);
  release_expert_leases();
  if (status != 0) return unexpected(gpu_error("reset"));
  position_ = 0;
  poisoned_ = false;
  return {};
}

EngineResult<void> QwenBackend::reset() { return gpu_reset(); }

// Returns the position the session really resumes from, which may be below `keep`. For example, if
// keep is 100 and the GPU reports 64, position becomes 64 and the caller must replay tokens 64 to
// 99.
EngineResult<uint64_t> QwenBackend::restore_prefix(uint64_t keep) {
  if (poisoned_) {
    // Nothing of a failed token's state can be trusted: start over.
    if (auto ok = gpu_reset(); !ok) return unexpected(std::move(ok).error());
    return uint64_t{0};
  }
  if (keep > kI32Max) {
    return engine_fail(NativeErrorKind::InvalidInput, "Qwen retained prefix exceeds i32");
  }
  if (keep > static_cast<uint64_t>(position_)) {
    return engine_fail(NativeErrorKind::InvalidInput, "cannot retain Qwen prefix " +
                                                          std::to_string(keep) + " from position " +
                                                          std::to_string(position_));
  }
  // Keeping exactly the current position needs no GPU work.
  if (keep == static_cast<uint64_t>(position_)) return keep;
  int32_t kept = -1;
  if (gpu_table_.restore_prefix(gpu_, static_cast<int32_t>(keep), &kept) != 0) {
    poisoned_ = true;
    return unexpected(gpu_error("prefix restore"));
  }
  // Casting through uint32_t turns a negative `kept` into a value above any allowed `keep`, so a
  // negative answer and an overshooting answer both poison the session.
  if (static_cast<uint64_t>(static_cast<uint32_t>(kept)) > keep) {
    poisoned_ = true;
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "Qwen prefix restore returned invalid position " + std::to_string(kept) +
                           " for request " + std::to_string(keep));
  }
  // The recurrent layers go back only to a saved checkpoint: the caller replays from here.
  position_ = kept;
  return static_cast<uint64_t>(kept);
}

EngineResult<void> QwenBackend::checkpoint_prefix() {
  if (poisoned_) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "cannot checkpoint a poisoned Qwen session");
  }
  // At position 0 there is nothing to save.
  if (position_ == 0) return {};
  // A failed save loses nothing of the live state, so the session stays usable.
  if (gpu_table_.checkpoint(gpu_, position_) != 0) return unexpected(gpu_error("prefix checkpoint"));
  return {};
}

EngineResult<uint64_t> QwenBackend::seed_cache(const std::vector<uint16_t>* expert_ids,
                                               const std::vector<uint32_t>* layer_offsets) {
  std::optional<std::span<const uint16_t>> ids;
  std::optional<std::span<const uint32_t>> offsets;
  // A null pointer stays an absent optional, so the runtime sees "not given" rather than an empty
  // list.
  if (expert_ids != nullptr) ids = std::span<const uint16_t>(*expert_ids);
  if (layer_offsets != nullptr) offsets = std::span<const uint32_t>(*layer_offsets);
  auto seeded = runtime_->seed_expert_cache(ids, offsets);
  if (!seeded) return engine_fail(NativeErrorKind::InvalidInput, seeded.error().message);
  // A negative count is refused here rather than being cast to a huge unsigned number.
  if (*seeded < 0) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "expert cache returned a negative seed count");
  }
  return static_cast<uint64_t>(*seeded);
}

EngineResult<void> QwenBackend::set_prompt_length(uint64_t length) {
  if (length > kI32Max) {
    return engine_fail(NativeErrorKind::InvalidInput, "Qwen prompt length exceeds i32");
  }
  // The i32 check above makes this cast lossless.
  runtime_->car().prompt_length = static_cast<int32_t>(length);
  return {};
}

// First sums the cache hits and misses of every namespace. Resident expert uses are then added as
// hits and prefill miss uploads as misses. Prefill route substitutions are added to both CAR
// counters.
CacheStats QwenBackend::cache_stats() const {
  CacheStats s;
  const runtime::ExpertCacheState* state = runtime_->cache_state();
  if (state != nullptr && state->cache != nullptr) {
    for (const mem::NamespaceStats& ns : state->cache->stats().namespaces) {
      s.hits = saturating_add(s.hits, ns.counters.hits);
      s.misses = saturating_add(s.misses, ns.counters.misses);
    }
  }
  const car::CarState& car = runtime_->car();
  s.hits = saturating_add(s.hits, resident_expert_uses_);
  s.misses = saturating_add(s.misses, prefill_miss_uploads_);
  s.car_substitutions = saturating_add(car.car_substitutions, prefill_route_substitutions_);
  s.car_nvme_avoided = saturating_add(car.car_nvme_avoided, prefill_route_substitutions_);
  return s;
}

EngineResult<void> QwenBackend::enable_expert_frequency() {
  // Allocated once as layers x experts zeroed counters; calling this again keeps the counts
  // already gathered.
  if (!expert_frequency_) {
    expert_frequency_.emplace(uint64_t{shape_.layers} * shape_.experts, 0u);
  }
  return {};
}

EngineResult<std::pair<uint32_t, uint32_t>> QwenBackend::expert_frequency_shape() const {
  return std::pair<uint32_t, uint32_t>(shape_.layers, shape_.experts);
}

// Returns a copy, so later counting does not change a snapshot the caller already holds.
EngineResult<std::vector<uint32_t>> QwenBackend::expert_frequency() const {
  if (!expert_frequency_) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "Qwen expert-frequency telemetry is not enabled");
  }
  return *expert_frequency_;
}

}  // namespace parvelin::qwen35moe

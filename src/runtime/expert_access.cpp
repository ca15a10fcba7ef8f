#include <thread>

#include "runtime/expert_runtime.h"

namespace parvelin::runtime {
namespace {

std::string str(int64_t v) { return std::to_string(v); }

RuntimeResult<void> check_count(size_t n, size_t limit, const char* what) {
  if (n < 1 || n > limit) {
    return runtime_fail(kCodeArgument, std::string("expert runtime: expected 1..=") + str(limit) +
                                           " " + what + ", got " + str(n));
  }
  return {};
}

RuntimeResult<void> no_cache() {
  return runtime_fail(kCodeCache, "expert runtime: cache is disabled or uninitialized");
}

}  // namespace

RuntimeResult<uint64_t> ExpertRuntime::layer_entry(uint32_t layer) const {
  if (layer >= cache_->layer_table.size() || cache_->layer_table[layer] == kNoRow) {
    return runtime_fail(kCodeArgument,
                        "expert runtime: logical layer " + str(layer) + " has no cache namespace");
  }
  return cache_->layer_table[layer];
}

mem::NamespaceId ExpertRuntime::namespace_of(uint64_t entry) const {
  if (cache_->window_cache) return *cache_->window_cache;
  return cache_->namespaces[entry];
}

uint64_t ExpertRuntime::chunk_of(uint64_t entry, uint64_t expert) const {
  return cache_->window_cache ? uint64_t{cache_->experts_per_layer} * entry + expert : expert;
}

RuntimeResult<ExpertRuntime::ChunkTarget> ExpertRuntime::target_for(uint32_t layer,
                                                                    std::span<const int32_t> ids,
                                                                    bool runtime_prefix) const {
  const bool window = cache_->window_cache.has_value();
  ChunkTarget target{};
  uint64_t entry = 0;
  for (int32_t id : ids) {
    if (id < 0) {
      return runtime_fail(kCodeArgument, std::string(runtime_prefix ? "expert runtime: " : "") +
                                             "invalid expert id " + str(id));
    }
    if (static_cast<uint32_t>(id) >= cache_->experts_per_layer) {
      return runtime_fail(kCodeArgument, "expert id " + str(id) + " exceeds " +
                                             str(cache_->experts_per_layer) + " experts");
    }
    if (window) {
      auto e = layer_entry(layer);
      if (!e) return unexpected(std::move(e).error());
      entry = *e;
    }
    target.chunks.push_back(static_cast<uint64_t>(id));
  }
  if (!window) {
    auto e = layer_entry(layer);
    if (!e) return unexpected(std::move(e).error());
    entry = *e;
  }
  target.ns = namespace_of(entry);
  for (uint64_t& chunk : target.chunks) chunk = chunk_of(entry, chunk);
  return target;
}

RuntimeResult<std::vector<void*>> ExpertRuntime::acquire_experts(int32_t layer,
                                                                 std::span<const int32_t> ids) {
  if (auto ok = check_count(ids.size(), kMaxAcquire, "experts to acquire"); !ok) {
    return unexpected(std::move(ok).error());
  }
  if (!cache_) return unexpected(no_cache().error());
  auto target = target_for(static_cast<uint32_t>(layer), ids, false);
  if (!target) return unexpected(std::move(target).error());
  auto leases = cache_->cache->acquire(target->ns, target->chunks);
  if (!leases) return cache_fail(leases.error());
  std::vector<void*> addresses;
  addresses.reserve(leases->size());
  for (mem::Lease& lease : *leases) {
    addresses.push_back(lease.device_ptr());
    cache_->held_leases.push_back(std::move(lease));
  }
  return addresses;
}

void ExpertRuntime::release_held_leases() {
  if (cache_) cache_->held_leases.clear();
}

RuntimeResult<void> ExpertRuntime::read_one(void* dst, uint64_t offset) {
  const uint64_t length = expert_stride_;
  if (offset > UINT64_MAX - length || offset + length > source_->size()) {
    return runtime_fail(kCodeRead, "expert runtime: range [" + std::to_string(offset) + ", +" +
                                       std::to_string(length) + ") exceeds backing file");
  }
  ReaderSlot& slot = reader_slots_[read_counter_.fetch_add(1) % kReaderSlots];
  std::lock_guard hold(slot.lock);
  auto read = io::read_exact_at(slot.context, *source_, dst, length, offset);
  if (!read) return runtime_fail(kCodeRead, "expert runtime: " + read.error().message);
  return {};
}

RuntimeResult<std::span<void* const>> ExpertRuntime::read_experts_direct(
    uint32_t layer, std::span<const int32_t> ids) {
  if (auto ok = check_count(ids.size(), kMaxDirectRead, "direct-read experts"); !ok) {
    return unexpected(std::move(ok).error());
  }
  if (ids.size() > staging_ptrs_.size()) {
    return runtime_fail(kCodeArgument, "expert runtime: requested " + str(ids.size()) +
                                           " experts but only " + str(staging_ptrs_.size()) +
                                           " staging buffers exist");
  }
  if (layer >= layer_spans_.size() || !layer_spans_[layer]) {
    return runtime_fail(kCodeArgument,
                        "expert runtime: logical layer " + str(layer) + " has no expert row");
  }
  const LayerSpan span = *layer_spans_[layer];
  std::vector<uint64_t> offsets;
  for (int32_t id : ids) {
    if (id < 0) return runtime_fail(kCodeArgument, "expert runtime: invalid expert id " + str(id));
    if (static_cast<uint32_t>(id) >= span.n_experts) {
      return runtime_fail(kCodeArgument, "expert runtime: expert " + str(id) + " is outside " +
                                             str(span.n_experts) + " experts at logical layer " +
                                             str(layer));
    }
    uint64_t offset = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(id), expert_stride_, &offset) ||
        __builtin_add_overflow(offset, span.data_offset, &offset)) {
      return runtime_fail(kCodeRead, "expert runtime: expert offset overflow");
    }
    offsets.push_back(offset);
  }
  std::vector<std::optional<RuntimeError>> errors(offsets.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
      workers.emplace_back([this, i, &offsets, &errors] {
        try {
          if (auto read = read_one(staging_ptrs_[i], offsets[i]); !read) errors[i] = read.error();
        } catch (...) {
          errors[i] = RuntimeError{"expert runtime: read worker panicked", kCodeRead};
        }
      });
    }
  }
  for (auto& error : errors) {
    if (error) return unexpected(std::move(*error));
  }
  return std::span<void* const>(staging_ptrs_.data(), ids.size());
}

RuntimeResult<void> ExpertRuntime::request_expert_loads(uint32_t layer,
                                                        std::span<const int32_t> ids) {
  auto target = target_for(layer, ids.first(std::min(ids.size(), kMaxPrefetch)), false);
  if (!target) return unexpected(std::move(target).error());
  auto statuses = cache_->cache->request(target->ns, target->chunks);
  if (!statuses) return cache_fail(statuses.error());
  return {};
}

RuntimeResult<void> ExpertRuntime::prefetch_experts(int32_t layer, std::span<const int32_t> ids) {
  if (auto ok = check_count(ids.size(), kMaxPrefetch, "experts to prefetch"); !ok) return ok;
  if (!cache_) return no_cache();
  return request_expert_loads(static_cast<uint32_t>(layer), ids);
}

RuntimeResult<void> ExpertRuntime::expert_residency_map(uint32_t layer,
                                                        std::span<uint8_t> out) const {
  if (!cache_) return no_cache();
  if (out.size() > cache_->experts_per_layer) {
    return runtime_fail(kCodeArgument, "expert runtime: residency count " + str(out.size()) +
                                           " exceeds " + str(cache_->experts_per_layer) +
                                           " experts");
  }
  auto entry = layer_entry(layer);
  if (!entry) return unexpected(std::move(entry).error());
  const mem::NamespaceId ns = namespace_of(*entry);
  std::vector<uint64_t> chunks;
  for (uint64_t e = 0; e < out.size(); ++e) chunks.push_back(chunk_of(*entry, e));
  const auto states = cache_->cache->residency(ns, chunks);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = states[i] == mem::ResidencyState::Resident ? 1 : 0;
  }
  return {};
}

RuntimeResult<mem::ResidencyState> ExpertRuntime::expert_residency_state(uint32_t layer,
                                                                         uint32_t expert) const {
  if (!cache_) return unexpected(no_cache().error());
  if (expert >= cache_->experts_per_layer) {
    return runtime_fail(kCodeArgument, "expert id " + str(expert) + " exceeds " +
                                           str(cache_->experts_per_layer) + " experts");
  }
  auto entry = layer_entry(layer);
  if (!entry) return unexpected(std::move(entry).error());
  return cache_->cache->chunk_residency(namespace_of(*entry), chunk_of(*entry, expert));
}

RuntimeResult<bool> ExpertRuntime::expert_is_resident(int32_t layer, int32_t expert) const {
  if (!cache_) return unexpected(no_cache().error());
  auto state = expert_residency_state(static_cast<uint32_t>(layer), static_cast<uint32_t>(expert));
  if (!state) return unexpected(std::move(state).error());
  return *state == mem::ResidencyState::Resident;
}

RuntimeResult<bool> ExpertRuntime::expert_is_loading_or_resident(int32_t layer,
                                                                 int32_t expert) const {
  if (!cache_) return unexpected(no_cache().error());
  auto state = expert_residency_state(static_cast<uint32_t>(layer), static_cast<uint32_t>(expert));
  if (!state) return unexpected(std::move(state).error());
  return *state == mem::ResidencyState::Resident || *state == mem::ResidencyState::Loading;
}

bool RuntimeResidencyProbe::is_resident(int32_t layer, int32_t expert) const {
  if (layer < 0 || expert < 0) return false;
  auto state =
      runtime_.expert_residency_state(static_cast<uint32_t>(layer), static_cast<uint32_t>(expert));
  if (!state) return false;
  if (*state == mem::ResidencyState::Resident) return true;
  return *state == mem::ResidencyState::Loading && loading_counts_;
}

uint32_t ExpertRuntime::car_substitute_resident(car::CarRoute& route, car::CarOutcome& outcome) {
  if (!cache_) return 0;
  const RuntimeResidencyProbe probe(*this);
  return car::car_substitute(car_, probe, route, outcome);
}

}  // namespace parvelin::runtime

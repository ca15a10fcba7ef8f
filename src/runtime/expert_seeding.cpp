// Seeding, host-RAM preload, next-layer backfill and the prefill window.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/format.h"
#include "runtime/expert_runtime.h"
#include "runtime/runtime_settings.h"

namespace parvelin::runtime {
namespace {

using Clock = std::chrono::steady_clock;

std::string str(uint64_t v) { return std::to_string(v); }
std::string mib(uint64_t bytes) { return str(bytes >> 20); }
void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

RuntimeResult<int32_t> seeded_count(uint64_t seeded) {
  if (seeded > 2147483647u) return runtime_fail(kCodeCache, "seeded expert count exceeds c_int");
  return static_cast<int32_t>(seeded);
}

}  // namespace

size_t ExpertRuntime::row_count(const ExpertCacheState& state) const {
  if (state.window_active == 0) return state.namespaces.size();
  size_t rows = 0;
  for (uint64_t entry : state.layer_table) rows += entry != kNoRow;
  return rows;
}

RuntimeResult<int32_t> ExpertRuntime::seed_expert_cache(
    std::optional<std::span<const uint16_t>> ids,
    std::optional<std::span<const uint32_t>> offsets) {
  if (!cache_) return 0;
  const bool plan = ids.has_value() && offsets.has_value();
  const ExpertCacheState& state = *cache_;
  if (state.slots_per_layer < state.experts_per_layer && !plan) {
    return runtime_fail(kCodeArgument, "partial cache coverage requires an explicit seed plan");
  }
  const size_t rows = row_count(state);
  std::vector<std::vector<uint64_t>> lists(rows);
  if (plan) {
    const size_t n_ids = ids->size();
    if (offsets->empty() || offsets->size() != rows + 1 || (*offsets)[0] != 0 ||
        offsets->back() != n_ids) {
      return runtime_fail(kCodeArgument, "invalid seed dimensions (profile layers=" +
                                             str(offsets->empty() ? 0 : offsets->size() - 1) +
                                             ", ids=" + str(n_ids) +
                                             ", model MoE layers=" + str(rows) + ")");
    }
    for (size_t i = 0; i + 1 < offsets->size(); ++i) {
      if ((*offsets)[i + 1] < (*offsets)[i] || (*offsets)[i + 1] > n_ids) {
        return runtime_fail(kCodeArgument, "non-monotonic seed offsets at row " + str(i));
      }
    }
    for (uint16_t id : *ids) {
      if (id >= state.experts_per_layer) {
        return runtime_fail(kCodeArgument, "seed expert id " + str(id) + " is out of range");
      }
    }
    for (size_t r = 0; r < rows; ++r) {
      const uint32_t begin = (*offsets)[r];
      const uint32_t end =
          std::min<uint64_t>((*offsets)[r + 1], uint64_t{begin} + state.slots_per_layer);
      for (uint32_t i = begin; i < end; ++i) lists[r].push_back((*ids)[i]);
    }
  } else {
    for (auto& list : lists) list = state.expert_ids;
  }
  if (state.window_active != 0) return seed_window(std::move(lists));
  return seed_rows(std::move(lists));
}

RuntimeResult<int32_t> ExpertRuntime::seed_rows(std::vector<std::vector<uint64_t>> lists) {
  mem::Parvelin& cache = *cache_->cache;
  const size_t rows = cache_->namespaces.size();
  print("gpu_seed: seeding parvelin cache (" + str(rows) + " MoE layers, " +
        str(cache_->slots_per_layer) + " slots/layer)...\n");
  const auto start = Clock::now();
  for (size_t r = 0; r < rows; ++r) {
    if (lists[r].empty()) continue;
    if (auto sent = cache.request(cache_->namespaces[r], lists[r]); !sent) {
      return cache_fail(sent.error());
    }
  }
  uint64_t seeded = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (!lists[r].empty()) {
      auto leases = cache.acquire(cache_->namespaces[r], lists[r]);
      if (!leases) return cache_fail(leases.error());
      seeded += leases->size();
    }
    const size_t c = r + 1;
    if (c % 8 == 0 || c == rows) {
      print("gpu_seed: seeded MoE layer " + str(c) + "/" + str(rows) + "\n");
    }
  }
  print("gpu_seed: seeded " + str(seeded) + "/" + str(uint64_t{cache_->slots_per_layer} * rows) +
        " parvelin cache slots (" + fixed(elapsed_ms(start), 1) + " ms)\n");
  return seeded_count(seeded);
}

RuntimeResult<int32_t> ExpertRuntime::seed_window(std::vector<std::vector<uint64_t>> lists) {
  ExpertCacheState& state = *cache_;
  const size_t rows = lists.size();
  state.window_rows.assign(rows, {});
  for (size_t r = 0; r < rows; ++r) {
    const size_t keep = std::min<size_t>(lists[r].size(), state.window_experts);
    for (size_t i = 0; i < keep; ++i) {
      state.window_rows[r].push_back(r * state.experts_per_layer + lists[r][i]);
    }
  }
  if (!state.window_cache) {
    return runtime_fail(kCodeCache, "expert runtime: prefill-window cache has no shared namespace");
  }
  const size_t active = std::min<size_t>(rows, state.window_layers);
  const auto start = Clock::now();
  print("gpu_seed: seeding parvelin shared prefill window (" + str(rows) + " MoE layers, " +
        str(state.window_experts) + " experts/layer, " + str(active) + " active layers)...\n");
  for (size_t r = 0; r < active; ++r) {
    if (state.window_rows[r].empty()) continue;
    if (auto sent = state.cache->request(*state.window_cache, state.window_rows[r]); !sent) {
      return cache_fail(sent.error());
    }
  }
  uint64_t seeded = 0;
  for (size_t r = 0; r < active; ++r) {
    if (!state.window_rows[r].empty()) {
      auto leases = state.cache->acquire(*state.window_cache, state.window_rows[r]);
      if (!leases) return cache_fail(leases.error());
      seeded += leases->size();
    }
    print("gpu_seed: seeded prefill-window row " + str(r + 1) + "/" + str(active) + "\n");
  }
  print("gpu_seed: seeded " + str(seeded) + "/" + str(uint64_t{state.window_experts} * active) +
        " shared prefill-window slots (" + fixed(elapsed_ms(start), 1) + " ms)\n");
  return seeded_count(seeded);
}

uint64_t ExpertRuntime::host_tier_required_bytes(const ExpertCacheState& state) const {
  uint64_t required = 0;
  auto add = [&](uint64_t bytes) {
    required = required > UINT64_MAX - bytes ? UINT64_MAX : required + bytes;
  };
  auto times = [](uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  if (state.window_cache) {
    const uint64_t chunk = state.cache->namespace_stats(*state.window_cache).chunk_size;
    add(times(times(row_count(state), state.experts_per_layer), chunk));
    return required;
  }
  for (mem::NamespaceId ns : state.namespaces) {
    add(times(state.experts_per_layer, state.cache->namespace_stats(ns).chunk_size));
  }
  return required;
}

RuntimeResult<void> ExpertRuntime::preload_host_tier(const ExpertCacheState& state) {
  if (!state.cache->staged()) return {};
  const size_t rows = row_count(state);
  print("GPU: expert_host_tier_preload chunks=" + str(rows * state.experts_per_layer) +
        " bytes_mib=" + mib(host_tier_required_bytes(state)) + " status=loading\n");
  const auto start = Clock::now();
  mem::PreloadStats total;
  for (size_t r = 0; r < rows; ++r) {
    mem::NamespaceId ns = 0;
    std::vector<uint64_t> chunks;
    if (state.window_cache) {
      ns = *state.window_cache;
      for (uint64_t e = 0; e < state.experts_per_layer; ++e) {
        chunks.push_back(r * state.experts_per_layer + e);
      }
    } else {
      ns = state.namespaces[r];
      chunks = state.expert_ids;
    }
    auto stats = state.cache->preload_host_tier(ns, chunks);
    if (!stats) return cache_fail(stats.error());
    total.loaded += stats->loaded;
    total.already_present += stats->already_present;
    total.loaded_bytes += stats->loaded_bytes;
    total.read_nanos += stats->read_nanos;
    const size_t c = r + 1;
    if (c % 4 == 0 || c == rows) {
      print("GPU: expert_host_tier_preload loaded MoE layer " + str(c) + "/" + str(rows) + "\n");
    }
  }
  print("GPU: expert_host_tier_preload loaded_chunks=" + str(total.loaded) +
        " already_resident_chunks=" + str(total.already_present) +
        " bytes_read_mib=" + mib(total.loaded_bytes) +
        " read_ms=" + fixed(static_cast<double>(total.read_nanos) / 1e6, 1) +
        " wall_ms=" + fixed(elapsed_ms(start), 1) + " status=ready\n");
  return {};
}

RuntimeResult<void> ExpertRuntime::preload_and_backfill(ExpertCacheState& state,
                                                        uint32_t model_layers) {
  const PreloadMode mode = preload_mode_setting();
  bool preload = false;
  if (mode != PreloadMode::Off) {
    const uint64_t required = host_tier_required_bytes(state);
    const mem::HostTier* tier = state.cache->backend().host_tier();
    if (!state.cache->staged()) {
      if (mode == PreloadMode::Auto) {
        print("GPU: expert_host_tier_preload policy=auto status=skipped reason=unified_memory\n");
      }
    } else if (tier == nullptr) {
      if (mode == PreloadMode::On) {
        return runtime_fail(kCodeCache,
                            "expert runtime: host source tier is unavailable for HBM cache");
      }
      print("GPU: expert_host_tier_preload policy=auto status=skipped reason=no_host_tier\n");
    } else if (tier->capacity() >= required) {
      preload = true;
    } else if (mode == PreloadMode::On) {
      return runtime_fail(kCodeCache, "expert runtime: host source tier capacity " +
                                          mib(tier->capacity()) + " MiB is smaller than required " +
                                          mib(required) + " MiB");
    } else {
      print("GPU: expert_host_tier_preload policy=auto required_mib=" + mib(required) +
            " capacity_mib=" + mib(tier->capacity()) + " status=skipped\n");
    }
  }
  if (preload) {
    if (auto done = preload_host_tier(state); !done) return done;
  }
  if (!backfill_setting()) return {};
  if (!preload) {
    print("GPU: expert_next_layer_backfill status=skipped reason=host_preload_inactive\n");
    return {};
  }
  backfill_ = new_next_layer_backfill(model_layers, state.experts_per_layer, expert_stride_);
  return {};
}

void ExpertRuntime::backfill_observe_routes(uint32_t layer, std::span<const int32_t> ids,
                                            std::span<const float> scores) {
  if (backfill_) backfill_->observe_routes(layer, ids, scores);
}

void ExpertRuntime::backfill_record_layer_time(uint32_t layer, uint64_t seconds, uint32_t nanos) {
  if (backfill_) backfill_->record_layer_time(layer, seconds, nanos);
}

RuntimeResult<void> ExpertRuntime::next_layer_backfill(uint32_t layer) {
  if (!cache_ || moe_rows_ == 0) return {};
  const std::vector<uint64_t>& table = cache_->layer_table;
  std::optional<uint32_t> target;
  for (size_t l = size_t{layer} + 1; l < table.size() && !target; ++l) {
    if (table[l] != kNoRow) target = static_cast<uint32_t>(l);
  }
  for (size_t l = 0; l < table.size() && !target; ++l) {
    if (table[l] != kNoRow) target = static_cast<uint32_t>(l);
  }
  if (!target || !backfill_) return {};
  const uint64_t n = backfill_->allowance(layer);
  if (n == 0) return {};
  const uint64_t limit = std::min<uint64_t>(n, kMaxPrefetch);
  if (*target >= backfill_->queues.size()) return {};
  BackfillQueue& queue = backfill_->queues[*target];
  std::vector<int32_t> list;
  uint64_t missing = 0;
  while (!queue.entries.empty() && list.size() < kMaxPrefetch) {
    const BackfillEntry entry = queue.entries.front();
    queue.entries.erase(queue.entries.begin());
    if (entry.expert < 0) continue;
    queue.queued[entry.expert] = 0;
    auto state = expert_residency_state(*target, static_cast<uint32_t>(entry.expert));
    if (!state) return unexpected(std::move(state).error());
    if (*state == mem::ResidencyState::Absent || *state == mem::ResidencyState::Failed) {
      if (missing == limit) {
        queue.push(entry);
        break;
      }
      ++missing;
    }
    list.push_back(entry.expert);
  }
  if (list.empty()) return {};
  return request_expert_loads(*target, list);
}

bool ExpertRuntime::prefill_window_ready() {
  if (!cache_ || cache_->window_active != 1 || !cache_->window_cache) return false;
  const auto& rows = cache_->window_rows;
  const bool seeded =
      std::none_of(rows.begin(), rows.end(), [](const auto& r) { return r.empty(); });
  if (!seeded && !cache_->window_unseeded_reported) {
    print("GPU: expert_prefill_window status=off reason=no_seed_plan\n");
    cache_->window_unseeded_reported = true;
  }
  return seeded;
}

RuntimeResult<void> ExpertRuntime::prefill_window_prepare(uint32_t layer) {
  if (!cache_ || cache_->window_active != 1 || !cache_->window_cache) return {};
  auto row = layer_entry(layer);
  if (!row) return unexpected(std::move(row).error());
  const uint64_t t =
      *row > UINT64_MAX - cache_->window_layers ? UINT64_MAX : *row + cache_->window_layers;
  if (t < cache_->window_rows.size() && !cache_->window_rows[t].empty()) {
    auto sent = cache_->cache->request(*cache_->window_cache, cache_->window_rows[t]);
    if (!sent) return cache_fail(sent.error());
  }
  return {};
}

RuntimeResult<void> ExpertRuntime::seed_prefill_window_row(uint64_t row) {
  if (!cache_ || cache_->window_active != 1 || !cache_->window_cache) return {};
  if (row >= cache_->window_rows.size()) {
    return runtime_fail(kCodeArgument, "expert runtime: seed row " + str(row) + " is out of range");
  }
  if (cache_->window_rows[row].empty()) {
    return runtime_fail(kCodeArgument,
                        "expert runtime: prefill-window row " + str(row) + " has no seed experts");
  }
  auto leases = cache_->cache->acquire(*cache_->window_cache, cache_->window_rows[row]);
  if (!leases) return cache_fail(leases.error());
  return {};
}

RuntimeResult<void> ExpertRuntime::prefill_window_advance(uint32_t layer) {
  if (!cache_ || cache_->window_active != 1 || !cache_->window_cache) return {};
  auto row = layer_entry(layer);
  if (!row) return unexpected(std::move(row).error());
  if (*row != 0) return seed_prefill_window_row(*row);
  mem::Parvelin& cache = *cache_->cache;
  const mem::NamespaceId ns = *cache_->window_cache;
  const size_t rows = std::min<size_t>(cache_->window_layers, cache_->window_rows.size());
  std::vector<size_t> noted;
  for (size_t r = 0; r < rows; ++r) {
    const auto& list = cache_->window_rows[r];
    if (list.empty()) continue;
    const auto states = cache.residency(ns, list);
    const bool all_resident = std::all_of(
        states.begin(), states.end(), [](auto s) { return s == mem::ResidencyState::Resident; });
    if (all_resident) continue;
    if (auto sent = cache.request(ns, list); !sent) return cache_fail(sent.error());
    noted.push_back(r);
  }
  for (size_t r : noted) {
    auto leases = cache.acquire(ns, cache_->window_rows[r]);
    if (!leases) return cache_fail(leases.error());
  }
  return seed_prefill_window_row(0);
}

}  // namespace parvelin::runtime

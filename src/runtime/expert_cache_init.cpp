#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/format.h"
#include "runtime/expert_runtime.h"
#include "runtime/runtime_settings.h"
#include "settings/setting_keys.h"
#include "settings/setting_value.h"

namespace parvelin::runtime {
namespace {

std::string str(uint64_t v) { return std::to_string(v); }

enum class WindowState { Off, Default, Explicit };

struct WindowSetting {
  WindowState state = WindowState::Off;
  uint32_t k = 0;
  uint32_t layers = 0;
};

RuntimeResult<WindowSetting> read_window_setting(uint32_t moe_rows, uint32_t experts,
                                                 PreloadMode preload, bool backfill) {
  if (auto off = runtime_setting(settings::kDs4PrefillWindowKey)) {
    const std::string_view v = trim_setting(*off);
    if (v == "0" || v == "off" || v == "false") return WindowSetting{};
  }
  auto k_text = runtime_setting(settings::kDs4PrefillWindowKKey);
  auto l_text = runtime_setting(settings::kDs4PrefillWindowLayersKey);
  if (!l_text) l_text = runtime_setting(settings::kDs4PrefillWindowWKey);
  if (!k_text && !l_text) {
    const bool on = moe_rows == 43 && experts == 256 && preload != PreloadMode::Off && backfill;
    return WindowSetting{on ? WindowState::Default : WindowState::Off, 64, 10};
  }
  if (!k_text || !l_text) {
    return runtime_fail(kCodeArgument,
                        "DORV_DS4_PREFILL_WINDOW_K and DORV_DS4_PREFILL_WINDOW_LAYERS must be set "
                        "together");
  }
  auto k = positive_u32_setting(*k_text, settings::kDs4PrefillWindowKKey);
  if (!k) return unexpected(std::move(k).error());
  auto layers = positive_u32_setting(*l_text, settings::kDs4PrefillWindowLayersKey);
  if (!layers) return unexpected(std::move(layers).error());
  if (*k > experts) {
    return runtime_fail(kCodeArgument, "DORV_DS4_PREFILL_WINDOW_K " + str(*k) + " exceeds " +
                                           str(experts) + " experts/layer");
  }
  if (*layers > moe_rows) {
    return runtime_fail(kCodeArgument, "DORV_DS4_PREFILL_WINDOW_LAYERS " + str(*layers) +
                                           " exceeds " + str(moe_rows) + " MoE layers");
  }
  return WindowSetting{WindowState::Explicit, *k, *layers};
}

RuntimeResult<std::shared_ptr<mem::Parvelin>> create_cache(const std::string& path, uint64_t bytes,
                                                           bool force_staged) {
  auto cache =
      mem::Parvelin::create(bytes, inflight_setting(), mem::Manifest{{path}}, force_staged);
  if (!cache) return cache_fail(cache.error());
  return std::move(*cache);
}

void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

RuntimeResult<CacheInitResult> ExpertRuntime::init_expert_cache(const CacheInitArgs& args,
                                                                bool force_staged) {
  if (cache_initialised_) {
    return runtime_fail(kCodeArgument, "expert runtime: cache has already been initialized");
  }
  if (args.model_layers == 0 || args.experts_per_layer == 0) {
    return runtime_fail(kCodeArgument,
                        "expert runtime: model layer/expert counts must be non-zero");
  }
  if (moe_rows_ == 0) return runtime_fail(kCodeStore, "expert runtime: model has no MoE rows");
  for (size_t i = 0; i < store_.rows.size(); ++i) {
    const SlabRow& row = store_.rows[i];
    if (row.logical_layer >= args.model_layers) {
      return runtime_fail(kCodeStore, "expert runtime: store row " + str(i) + " model_layer " +
                                          str(row.logical_layer) + " exceeds " +
                                          str(args.model_layers) + " model layers");
    }
    if (row.n_experts != args.experts_per_layer) {
      return runtime_fail(kCodeStore, "expert runtime: store row " + str(i) + " has " +
                                          str(row.n_experts) + " experts, model expects " +
                                          str(args.experts_per_layer));
    }
  }
  const PreloadMode preload = preload_mode_setting();
  auto window = read_window_setting(moe_rows_, args.experts_per_layer, preload, backfill_setting());
  if (!window) return unexpected(std::move(window).error());

  auto sized = size_expert_cache(SizingInput{args.requested_mib, args.available_bytes,
                                             args.reserve_bytes, expert_stride_, moe_rows_,
                                             args.experts_per_layer, args.experts_per_token});
  if (!sized) return unexpected(std::move(sized).error());
  CacheSizing sizing = *sized;
  if (sizing.mode == SizingMode::Disabled) {
    log_cache_sizing(sizing, "disabled");
    cache_initialised_ = true;
    return CacheInitResult{0, 0, moe_rows_, args.experts_per_layer, 0};
  }
  auto cache = create_cache(path_, sizing.actual_bytes, force_staged);
  if (!cache) return unexpected(std::move(cache).error());

  uint64_t total_source = 0;
  if (__builtin_mul_overflow(uint64_t{moe_rows_}, uint64_t{args.experts_per_layer},
                             &total_source) ||
      __builtin_mul_overflow(total_source, expert_stride_, &total_source)) {
    return runtime_fail(kCodeArgument, "expert runtime: source size overflow");
  }
  const mem::HostTier* tier = (*cache)->backend().host_tier();
  const bool tier_fits = tier != nullptr && tier->capacity() >= total_source;
  bool use_window = window->state == WindowState::Explicit;
  if (window->state == WindowState::Default) {
    use_window = (*cache)->staged() && preload != PreloadMode::Off &&
                 (preload != PreloadMode::Auto || tier_fits);
  }
  uint64_t window_bytes = 0;
  if (use_window) {
    if (__builtin_mul_overflow(expert_stride_, uint64_t{window->k}, &window_bytes) ||
        __builtin_mul_overflow(window_bytes, uint64_t{window->layers}, &window_bytes)) {
      return runtime_fail(kCodeArgument, "expert runtime: prefill-window cache size overflow");
    }
    if (window_bytes > sizing.safe_bytes) {
      CacheSizing failed = sizing;
      failed.actual_bytes = 0;
      failed.slots_per_layer = 0;
      log_cache_sizing(failed, "insufficient");
      return runtime_fail(kCodeCache, "prefill-window cache requires " + str(window_bytes >> 20) +
                                          " MiB for " + str(window->k) + " experts/layer x " +
                                          str(window->layers) + " layers, safe budget is " +
                                          str(sizing.safe_bytes >> 20) + " MiB");
    }
    // The window is one namespace for every row, and a token leases its experts of every
    // MoE layer together: fewer slots than that would fail every token.
    const uint64_t token_slots = uint64_t{args.experts_per_token} * moe_rows_;
    if (uint64_t{window->k} * window->layers < token_slots) {
      return runtime_fail(
          kCodeCache, "prefill-window cache holds " + str(uint64_t{window->k} * window->layers) +
                          " slots but one token needs " + str(args.experts_per_token) +
                          " experts in each of " + str(moe_rows_) +
                          " MoE layers; raise DORV_DS4_PREFILL_WINDOW_K or "
                          "DORV_DS4_PREFILL_WINDOW_LAYERS");
    }
    const uint64_t first_bytes = sizing.actual_bytes;
    sizing.actual_bytes = window_bytes;
    sizing.slots_per_layer = window->k;
    if (window_bytes != first_bytes) {
      cache->reset();
      cache = create_cache(path_, window_bytes, force_staged);
      if (!cache) return unexpected(std::move(cache).error());
    }
  }

  auto state = std::make_unique<ExpertCacheState>();
  state->cache = *cache;
  state->slots_per_layer = sizing.slots_per_layer;
  state->experts_per_layer = args.experts_per_layer;
  state->layer_table.assign(args.model_layers, kNoRow);
  state->window_rows.assign(moe_rows_, {});
  state->held_leases.reserve(size_t{16} * args.model_layers + 64);
  for (uint64_t e = 0; e < args.experts_per_layer; ++e) state->expert_ids.push_back(e);
  if (use_window) {
    state->window_active = 1;
    state->window_experts = window->k;
    state->window_layers = window->layers;
  }
  if (auto built = build_namespaces(*state, window_bytes); !built) {
    return unexpected(std::move(built).error());
  }
  auto preloaded = preload_and_backfill(*state, args.model_layers);
  if (!preloaded) return unexpected(std::move(preloaded).error());

  const mem::ParvelinStats stats = state->cache->stats();
  log_cache_sizing(sizing, "ready");
  if (use_window) {
    print("GPU: expert_prefill_window_cache experts_per_layer=" + str(window->k) +
          " window_layers=" + str(window->layers) + " actual_mib=" + str(window_bytes >> 20) +
          " status=enabled\n");
  }
  print(std::string("GPU: expert_cache_backend kind=") + (stats.staged ? "1" : "0") + " device=\"" +
        stats.device_name + "\"\n");
  cache_ = std::move(state);
  cache_initialised_ = true;
  return CacheInitResult{1, sizing.slots_per_layer, moe_rows_, args.experts_per_layer,
                         sizing.actual_bytes};
}

RuntimeResult<void> ExpertRuntime::build_namespaces(ExpertCacheState& state,
                                                    uint64_t window_bytes) {
  std::vector<const SlabRow*> rows;
  for (const SlabRow& row : store_.rows) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](const SlabRow* a, const SlabRow* b) {
    return a->logical_layer < b->logical_layer;
  });
  mem::Parvelin& cache = *state.cache;
  if (state.window_active == 0) {
    uint64_t budget = 0;
    if (__builtin_mul_overflow(uint64_t{state.slots_per_layer}, expert_stride_, &budget)) {
      return runtime_fail(kCodeCache, "expert runtime: namespace budget overflow");
    }
    for (const SlabRow* row : rows) {
      auto locations = store_.expert_locations(row->logical_layer, 1);
      if (!locations) return runtime_fail(kCodeStore, locations.error().message());
      mem::NamespaceSpec spec{locations->stride, budget, {}};
      for (const ExpertLocation& l : locations->locations) {
        spec.locations.push_back(mem::ChunkLocation{l.expert, l.path_index, l.offset});
      }
      auto ns = cache.register_namespace(spec);
      if (!ns) return cache_fail(ns.error());
      state.layer_table[row->logical_layer] = state.namespaces.size();
      state.namespaces.push_back(*ns);
    }
    return {};
  }
  mem::NamespaceSpec spec{expert_stride_, window_bytes, {}};
  for (uint64_t r = 0; r < rows.size(); ++r) {
    for (uint64_t e = 0; e < state.experts_per_layer; ++e) {
      uint64_t offset = 0;
      if (__builtin_mul_overflow(e, expert_stride_, &offset) ||
          __builtin_add_overflow(offset, rows[r]->data_offset, &offset)) {
        return runtime_fail(kCodeStore, "expert runtime: shared prefill-window offset overflow");
      }
      spec.locations.push_back(mem::ChunkLocation{r * state.experts_per_layer + e, 0, offset});
    }
    state.layer_table[rows[r]->logical_layer] = r;
  }
  auto ns = cache.register_namespace(spec);
  if (!ns) return cache_fail(ns.error());
  state.window_cache = *ns;
  return {};
}

}  // namespace parvelin::runtime

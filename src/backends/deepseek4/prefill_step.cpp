// The batched prefill of one chunk: every layer's attention half, shared expert and router run
// for all tokens at once on the GPU; between the router and the routed experts the host routes
// every token (rewriting the routes onto resident experts in the approximate mode), leases the
// layer's resident experts once for the chunk and reads the missing ones into the miss slab.
// Leases are held only while the layer's experts run.
#include "backends/deepseek4/prefill_step.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "backends/common/image_checks.h"
#include "backends/common/prefill_route_picks.h"
#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/gpu/ds4_prefill_gpu.h"
#include "backends/deepseek4/gpu/ds4_upload.h"
#include "backends/deepseek4/prefill_routing.h"
#include "backends/deepseek4/settings_keys.h"
#include "backends/glm52/forward_step.h"
#include "settings/setting_keys.h"
#include "settings/settings_c.h"

namespace parvelin::deepseek4 {
namespace {

constexpr uint32_t kMxfp4 = 39;
constexpr uint32_t kQ4K = 12;
constexpr int32_t kQ8_0 = 8;
constexpr int32_t kLeaseBatch = 16;
constexpr int32_t kReadBatch = 32;
constexpr int32_t kTable = backends::kRouteTable;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Layers the prefill runs: all, or the first DORV_DS4_MAX_LAYER when that is below the count.
int32_t prefill_layers(const Ds4NativeModel& m) {
  int32_t layers = int32_t(m.block_count);
  if (const char* v = settings_get_c(kDs4MaxLayer); v != nullptr && *v != '\0') {
    const int limit = std::atoi(v);
    if (limit > 0 && limit < layers) layers = limit;
  }
  return layers;
}

// True when every layer below `layers` has at least one resident expert; none on a runtime error.
std::optional<bool> every_layer_has_a_resident_expert(const runtime::ExpertRuntime& rt,
                                                      int32_t layers, int32_t experts) {
  std::array<uint8_t, kTable> map{};
  for (int32_t l = 0; l < layers; ++l) {
    if (!rt.expert_residency_map(uint32_t(l), std::span(map.data(), size_t(experts)))) {
      return std::nullopt;
    }
    if (std::none_of(map.begin(), map.begin() + experts, [](uint8_t r) { return r != 0; })) {
      return false;
    }
  }
  return true;
}

struct PrefillSettings {
  float threshold = 0.3f;
  bool approximate = false;
  bool profile = false;
  int32_t protect = 4;
};

PrefillSettings read_settings() {
  PrefillSettings s;
  if (const char* v = settings_get_c(settings::kPrefillWeightProtectKey);
      v != nullptr && *v != '\0') {
    const float t = std::strtof(v, nullptr);
    s.threshold = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  }
  if (const char* v = settings_get_c(settings::kPrefillApproximateKey); v != nullptr) {
    s.approximate = std::atoi(v) != 0;
  }
  if (const char* v = settings_get_c(settings::kPrefillProtectExpertsKey); v != nullptr) {
    const int p = std::atoi(v);
    if (p >= 0) s.protect = p;
  }
  s.profile = settings_get_c(settings::kPrefillProfileKey) != nullptr;
  return s;
}

struct Timers {
  double attention = 0, routing = 0, finish = 0;
};

// One token's route of layer l into its rows of the chunk's tables; false for an id outside the
// expert range.
bool route_token(const Ds4NativeModel& m, int32_t l, uint32_t token, const float* scores,
                 bool exact, int32_t* ids, float* weights) {
  Ds4Route r;
  if (!ds4_route_token(m, m.layers[size_t(l)], l, int32_t(token), scores, r)) return false;
  if (exact && !r.normalised) ds4_scale_route(r, m.routed_scale);
  std::copy_n(r.ids.begin(), r.n, ids);
  std::copy_n(r.weights.begin(), r.n, weights);
  return true;
}

struct Chunk {
  Ds4NativeModel& m;
  runtime::ExpertRuntime& rt;
  Ds4GpuContext* gpu;
  const uint32_t* tokens;
  int32_t n;
  int32_t start;
  PrefillSettings settings;
  std::vector<float> scores;   // n x experts
  std::vector<int32_t> ids;    // n x used
  std::vector<float> weights;  // n x used
  Timers timers;
};

// The routed experts of layer l for the whole chunk. False on any failure.
bool run_layer_experts(Chunk& c, int32_t l) {
  Ds4NativeModel& m = c.m;
  const int32_t experts = int32_t(m.expert_count), used = int32_t(m.expert_used_count);
  const size_t pairs = size_t(c.n) * size_t(used);
  const bool hash = uint32_t(l) < m.n_hash_layers && m.layers[size_t(l)].ffn_gate_tid2eid.present();
  const bool approximate = c.settings.approximate;
  const double route_start = now_seconds();
  for (int32_t t = 0; t < c.n; ++t) {
    if (!route_token(m, l, c.tokens[t], &c.scores[size_t(t) * size_t(experts)], !approximate,
                     &c.ids[size_t(t) * size_t(used)], &c.weights[size_t(t) * size_t(used)])) {
      return false;
    }
  }
  std::array<uint8_t, kTable> resident{};
  if (!c.rt.expert_residency_map(uint32_t(l), std::span(resident.data(), size_t(experts)))) {
    return false;
  }
  int64_t kept = 0;
  if (approximate) {
    for (int32_t t = 0; t < c.n; ++t) {
      int32_t* ids = &c.ids[size_t(t) * size_t(used)];
      float* weights = &c.weights[size_t(t) * size_t(used)];
      kept += fix_prefill_routes(resident.data(), experts, &c.scores[size_t(t) * size_t(experts)],
                                 experts, ids, used, c.settings.threshold, weights, used, used);
      if (!hash) normalize_route_weights(weights, used, m.routed_scale);
    }
    if (c.settings.threshold > 0.0f && !hash) {
      const ProtectionCounts p =
          protect_prefill_routes(resident.data(), c.scores.data(), c.ids.data(),
                                 c.weights.data(), c.n, used, experts, c.settings.protect);
      kept = p.nvme_picks;
      if (c.settings.profile) {
        std::fprintf(stderr, "  layer %d protection: resident_unique=%d protected=%d/%d nvme_picks=%d\n",
                     l, p.resident_unique, p.protected_count, p.candidates, p.nvme_picks);
      }
    }
  }
  ds4_gpu_prefill_count_add(c.gpu, kept);

  std::array<int32_t, kTable> distinct{};
  const int32_t count = backends::collect_route_experts(c.ids.data(), pairs, distinct);
  if (count == 0) return false;
  std::vector<int32_t> present, missing;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t id = distinct[size_t(i)];
    auto r = c.rt.expert_is_resident(l, id);
    (r && *r ? present : missing).push_back(id);
  }

  std::optional<Ds4LeaseGuard> guard(std::in_place, c.gpu, &c.rt);
  std::array<void*, kTable> table{};
  for (size_t first = 0; first < present.size(); first += kLeaseBatch) {
    const size_t batch = std::min<size_t>(kLeaseBatch, present.size() - first);
    std::array<uint64_t, kLeaseBatch> got{};
    if (!glm52::glm_acquire_experts(c.rt, l, std::span(present).subspan(first, batch),
                                    got.data())) {
      return false;
    }
    for (size_t j = 0; j < batch; ++j) {
      table[size_t(present[first + j])] = reinterpret_cast<void*>(got[j]);
    }
  }
  const int32_t misses = int32_t(missing.size());
  if (misses > 0) {
    if (ds4_gpu_miss_slab_reserve(c.gpu, misses, m.expert_stride) != 0) return false;
    for (int32_t first = 0; first < misses; first += kReadBatch) {
      const int32_t batch = std::min(kReadBatch, misses - first);
      auto read = c.rt.read_experts_direct(
          uint32_t(l), std::span<const int32_t>(missing).subspan(size_t(first), size_t(batch)));
      if (!read) {
        std::fprintf(stderr, "ds4 prefill: expert read failed layer %d: %s\n", l,
                     read.error().message.c_str());
        return false;
      }
      for (int32_t j = first; j < first + batch; ++j) {
        void* slot = ds4_gpu_miss_slab_upload(c.gpu, j, (*read)[size_t(j - first)], m.expert_stride);
        if (slot == nullptr) return false;
        table[size_t(missing[size_t(j)])] = slot;
      }
      // The runtime's staging buffers are read into again by the next batch.
      ds4_gpu_sync(c.gpu);
    }
  }
  // A dropped route costs nothing: any valid expert with weight 0.
  for (size_t i = 0; i < pairs; ++i) {
    if (c.ids[i] < 0) {
      c.ids[i] = distinct[0];
      c.weights[i] = 0.0f;
    }
  }
  const double finish_start = now_seconds();
  c.timers.routing += finish_start - route_start;
  const bool ok =
      ds4_gpu_prefill_routes(c.gpu, c.ids.data(), c.weights.data(), int32_t(pairs)) == 0 &&
      ds4_gpu_moe_prefill(c.gpu, c.n, used, int32_t(m.n_embd), int32_t(m.n_ff_expert),
                          m.expert_gate_bytes, 0.0f, m.expert_up_bytes, table.data(), 0) == 0 &&
      ds4_gpu_prefill_finish(c.gpu, c.n) == 0;
  guard.reset();  // drains the stream, then drops the layer's leases
  c.timers.finish += now_seconds() - finish_start;
  return ok;
}

float* prefill_chunk(Ds4NativeModel* model, const uint32_t* tokens, int32_t n, int32_t start) {
  if (model == nullptr || tokens == nullptr || n <= 0) return nullptr;
  Ds4NativeModel& m = *model;
  Ds4GpuContext* gpu = m.gpu.get();
  if (gpu == nullptr || m.layers.empty() || !m.expert_runtime || !ds4_gpu_ready(gpu)) {
    return nullptr;
  }
  runtime::ExpertRuntime& rt = *m.expert_runtime;
  if (rt.cache_state() == nullptr) return nullptr;
  rt.release_held_leases();

  const int32_t layers = prefill_layers(m);
  const bool format_ok =
      m.n_embd % 256 == 0 && m.n_ff_expert % 256 == 0 && m.expert_used_count >= 1 &&
      m.expert_used_count <= uint32_t(kDs4MaxRoute) && m.expert_count >= 1 &&
      m.expert_count <= uint32_t(kTable) && layers >= 1 && !ds4_prefill_unrun_format(m, layers);
  if (!format_ok) return nullptr;
  const bool window = rt.prefill_window_ready();
  if (!window) {
    const auto ready = every_layer_has_a_resident_expert(rt, layers, int32_t(m.expert_count));
    if (!ready || !*ready) return nullptr;
  }
  int32_t end = 0;
  if (__builtin_add_overflow(start, n, &end) || ds4_gpu_prefill_alloc(gpu, n, end) != 0) {
    return nullptr;
  }
  Chunk c{m, rt, gpu, tokens, n, start, read_settings(), {}, {}, {}, {}};
  if (c.settings.profile) {
    const bool aggressive = c.settings.approximate && c.settings.threshold == 0.0f;
    std::fprintf(stderr, "Prefill(batched): mode=%s weight_protect=%.3f%s\n",
                 c.settings.approximate ? "approximate" : "exact", double(c.settings.threshold),
                 aggressive ? " (aggressive zero-NVMe)" : "");
  }
  const size_t pairs = size_t(n) * size_t(m.expert_used_count);
  if (pairs > size_t(INT32_MAX)) return nullptr;
  c.scores.assign(size_t(n) * size_t(m.expert_count), 0.0f);
  c.ids.assign(pairs, 0);
  c.weights.assign(pairs, 0.0f);
  std::vector<float> embeddings(size_t(n) * size_t(m.n_embd), 0.0f);
  for (int32_t t = 0; t < n; ++t) {
    if (!ds4_embed_token(m, int32_t(tokens[t]), &embeddings[size_t(t) * size_t(m.n_embd)])) {
      return nullptr;
    }
  }
  if (ds4_gpu_prefill_upload(gpu, embeddings.data(), n) != 0) return nullptr;
  // The upload reads the host rows from the stream; they must outlive it.
  ds4_gpu_sync(gpu);

  // The window makes the layer's own row resident before the layer runs, and only once the
  // layer is done asks for the row it will need LAYERS ahead: asked earlier, that load would
  // evict the row the layer is about to use.
  for (int32_t l = 0; l < layers; ++l) {
    if (window) {
      if (auto ok = rt.prefill_window_advance(uint32_t(l)); !ok) {
        std::fprintf(stderr, "ds4 prefill: prefill-window advance failed layer %d: %s\n", l,
                     ok.error().message.c_str());
        return nullptr;
      }
    }
    const double t = now_seconds();
    const bool attended = ds4_gpu_prefill_layer(gpu, l, n, start) == 0 &&
                          ds4_gpu_prefill_router(gpu, c.scores.data(), n) == 0;
    c.timers.attention += now_seconds() - t;
    if (!attended || !run_layer_experts(c, l)) return nullptr;
    if (window) {
      if (auto ok = rt.prefill_window_prepare(uint32_t(l)); !ok) {
        std::fprintf(stderr, "ds4 prefill: prefill-window prepare failed layer %d: %s\n", l,
                     ok.error().message.c_str());
        return nullptr;
      }
    }
  }
  if (c.settings.profile) {
    std::fprintf(stderr, "Prefill(batched) phases: attn=%.3fs route=%.3fs finish=%.3fs\n",
                 c.timers.attention, c.timers.routing, c.timers.finish);
    std::fprintf(stderr, "  attn split: proj=%.3fs attn_core=%.3fs ffn/shared=%.3fs\n",
                 ds4_gpu_prefill_timer(gpu, 0), ds4_gpu_prefill_timer(gpu, 1),
                 ds4_gpu_prefill_timer(gpu, 2));
  }
  return ds4_gpu_prefill_logits(gpu, &m, n - 1);
}

}  // namespace

float* ds4_prefill(Ds4NativeModel* model, const uint32_t* tokens, int32_t n, int32_t start) {
  try {
    return prefill_chunk(model, tokens, n, start);
  } catch (const std::bad_alloc&) {
    // A chunk too large for host memory fails; a layer's leases were released on the way.
    return nullptr;
  }
}

bool ds4_prefill_needs_fallback(const Ds4NativeModel* model) {
  if (model == nullptr || !model->expert_runtime) return false;
  runtime::ExpertRuntime& rt = *model->expert_runtime;
  if (rt.cache_state() == nullptr || model->batched_prefill_off) return true;
  const int32_t layers = prefill_layers(*model);
  if (rt.prefill_window_ready() || model->expert_count < 1 ||
      model->expert_count > uint32_t(kTable) || layers < 1) {
    return false;
  }
  const auto ready = every_layer_has_a_resident_expert(rt, layers, int32_t(model->expert_count));
  return ready && !*ready;
}

std::optional<std::string> ds4_prefill_unrun_format(const Ds4NativeModel& model, int32_t layers) {
  const uint32_t gate = model.expert_gate_type;
  const bool gate_up_run = (gate == kMxfp4 || gate == kQ4K) && model.expert_up_type == gate;
  for (int32_t i = 0; i < std::min(layers, int32_t(model.layers.size())); ++i) {
    const Ds4Layer& l = model.layers[size_t(i)];
    // Named only on a refusal: every prefill chunk asks this of every layer.
    if (!gate_up_run || l.expert_down_type != gate) {
      return "layer " + std::to_string(i) + " expert parts are " +
             backends::part_types_text(gate, model.expert_up_type, l.expert_down_type);
    }
    if (l.ffn_gate_shexp.type != kQ8_0 || l.ffn_up_shexp.type != kQ8_0 ||
        l.ffn_down_shexp.type != kQ8_0) {
      return "layer " + std::to_string(i) + " shared expert parts are " +
             backends::part_types_text(l.ffn_gate_shexp.type, l.ffn_up_shexp.type,
                                       l.ffn_down_shexp.type);
    }
  }
  return std::nullopt;
}

}  // namespace parvelin::deepseek4

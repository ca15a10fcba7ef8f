// The batched prefill of one chunk: every decoder layer runs for all tokens at once on the GPU;
// between a MoE layer's attention and its experts the host routes every token, leases the
// resident experts and reads the missing ones into the miss slab, then hands the grouped expert
// rows to the GPU. Leases are held only while the layer's experts run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "backends/common/image_checks.h"
#include "backends/glm52/forward_step.h"
#include "backends/glm52/gpu/glm_gpu.h"
#include "backends/glm52/gpu/glm_prefill_gpu.h"
#include "backends/glm52/host_routing.h"
#include "backends/glm52/native_api.h"
#include "backends/glm52/prefill_routing.h"
#include "backends/glm52/setting_read.h"
#include "backends/shared_gpu/g52_gpu.h"
#include "settings/setting_keys.h"

namespace parvelin::glm52 {
namespace {

constexpr int32_t kQ2K = 10;
constexpr int32_t kLeaseBatch = 16;
constexpr int32_t kReadBatch = 32;

bool cancelled(const std::atomic<bool>* a, const std::atomic<bool>* b) {
  return (a != nullptr && a->load(std::memory_order_relaxed)) ||
         (b != nullptr && b->load(std::memory_order_relaxed));
}

PrefillRouteSettings read_settings() {
  PrefillRouteSettings s;
  s.approximate = setting_atoi(settings::kPrefillApproximateKey, 0) != 0;
  const char* wp = setting_text(settings::kPrefillWeightProtectKey);
  s.weight_protect = wp == nullptr || *wp == '\0' ? 0.3f : std::strtof(wp, nullptr);
  s.weight_protect = std::clamp(s.weight_protect, 0.0f, 1.0f);
  if (std::isnan(s.weight_protect)) s.weight_protect = 0.0f;
  if (s.approximate && s.weight_protect > 0.0f) {
    const int p = setting_atoi(settings::kPrefillProtectExpertsKey, 4);
    s.protect_experts = p < 0 ? 4 : p;
  }
  return s;
}

struct Clocks {
  double layer = 0, route = 0, load = 0, finish = 0;
  int64_t substitutions = 0, miss_picks = 0;
};

// The experts of one MoE layer after its attention: routing, leases, direct reads into the miss
// slab, grouped rows and the expert call. False after the failure's line.
bool run_moe_layer(GlmNativeModel& m, int32_t layer, int32_t n, std::span<const float> scores,
                   const PrefillRouteSettings& settings, Clocks& clocks) {
  GlmGpuContext* gpu = m.gpu.get();
  runtime::ExpertRuntime& rt = *m.expert_runtime;
  const GlmArchModel& arch = *m.arch_model;
  const int32_t e = int32_t(m.expert_count), k = int32_t(m.expert_used_count);
  PrefillRouteInput in;
  in.scores = scores;
  const GlmLayerWeights& w = arch.layers[size_t(layer)];
  in.bias = w.exp_probs_b.empty() ? nullptr : w.exp_probs_b.data();
  in.tokens = n;
  in.experts = e;
  in.used = k;
  in.weights_scale = arch.expert_weights_scale;
  in.settings = settings;
  for (int32_t x = 0; x < e; ++x) {
    auto r = rt.expert_is_resident(layer, x);
    in.resident[size_t(x)] = r && *r;
  }
  const double route_start = glm_now_seconds();
  PrefillRouting routing;
  PrefillRouteFault fault;
  if (!glm_prefill_route(in, routing, fault)) {
    std::fprintf(stderr,
                 "glm prefill: invalid router/top-k at token %d layer %d slot %d id=%d "
                 "score=%g\n",
                 fault.token, layer, fault.slot, fault.id, double(fault.score));
    return false;
  }
  clocks.substitutions += routing.substitutions;
  const PrefillExpertRows rows = glm_prefill_expert_rows(routing.selected, routing.weights, n, k);
  std::vector<int32_t> resident_ids, resident_at, missing_ids, missing_at;
  for (size_t i = 0; i < rows.unique.size(); ++i) {
    const int32_t id = rows.unique[i];
    (in.resident[size_t(id)] ? resident_ids : missing_ids).push_back(id);
    (in.resident[size_t(id)] ? resident_at : missing_at).push_back(int32_t(i));
  }
  std::vector<uint64_t> pointers(rows.unique.size(), 0);
  std::optional<GlmLeaseGuard> guard(std::in_place, gpu, &rt);

  for (size_t first = 0; first < resident_ids.size(); first += kLeaseBatch) {
    const size_t count = std::min<size_t>(kLeaseBatch, resident_ids.size() - first);
    uint64_t got[kLeaseBatch] = {};
    if (!glm_acquire_experts(rt, layer, std::span(resident_ids).subspan(first, count), got)) {
      std::fprintf(stderr,
                   "glm prefill: layer %d failed to lease %zu resident experts at "
                   "offset %zu\n",
                   layer, count, first);
      return false;
    }
    for (size_t j = 0; j < count; ++j) pointers[size_t(resident_at[first + j])] = got[j];
  }
  clocks.route += glm_now_seconds() - route_start;

  const int32_t missing = int32_t(missing_ids.size());
  if (missing > 0) {
    clocks.miss_picks += missing;
    const double load_start = glm_now_seconds();
    if (g52_gpu_miss_slab_reserve(gpu, missing, m.expert_stride) != 0) {
      std::fprintf(stderr, "glm prefill: layer %d failed to allocate %d miss slots\n", layer,
                   missing);
      return false;
    }
    for (int32_t first = 0; first < missing; first += kReadBatch) {
      const int32_t count = std::min(kReadBatch, missing - first);
      auto read = rt.read_experts_direct(
          uint32_t(layer),
          std::span<const int32_t>(missing_ids).subspan(size_t(first), size_t(count)));
      if (!read) {
        std::fprintf(stderr, "glm prefill: layer %d failed to read %d experts: %s\n", layer, count,
                     read.error().message.c_str());
        return false;
      }
      for (int32_t j = first; j < first + count; ++j) {
        void* slot = g52_gpu_miss_slab_upload(gpu, j, (*read)[size_t(j - first)], m.expert_stride);
        if (slot == nullptr) {
          std::fprintf(stderr, "glm prefill: layer %d failed to upload miss slot %d\n", layer, j);
          return false;
        }
        pointers[size_t(missing_at[size_t(j)])] = reinterpret_cast<uint64_t>(slot);
      }
      // The runtime's staging buffers are reused by the next batch.
      g52_gpu_sync(gpu);
    }
    clocks.load += glm_now_seconds() - load_start;
  }

  const double finish_start = glm_now_seconds();
  const int rc = g52_gpu_glm_prefill_moe(gpu, n, int32_t(rows.unique.size()), pointers.data(),
                                         rows.counts.data(), rows.offsets.data(),
                                         rows.row_tokens.data(), rows.row_weights.data());
  guard.reset();  // waits for the stream, then drops the layer's leases
  clocks.finish += glm_now_seconds() - finish_start;
  if (rc != 0) {
    std::fprintf(stderr, "glm prefill: layer %d grouped finish failed rc=%d\n", layer, rc);
    return false;
  }
  return true;
}

float* prefill_chunk(GlmNativeModel* model, const uint32_t* tokens, int32_t n, int32_t position,
                     const std::atomic<bool>* cancel_a, const std::atomic<bool>* cancel_b) {
  if (cancelled(cancel_a, cancel_b)) return nullptr;
  if (const char* v = setting_text(settings::kBatchedPrefillKey);
      v != nullptr && std::atoi(v) == 0) {
    return nullptr;
  }
  if (model == nullptr) return nullptr;
  GlmNativeModel& m = *model;
  GlmGpuContext* gpu = m.gpu.get();
  if (gpu == nullptr || n < 2 || tokens == nullptr || !m.expert_runtime) return nullptr;
  const bool ready = g52_gpu_glm_ready(gpu) != 0;
  if (!m.arch_model || !ready || m.expert_gate_type != uint32_t(kQ2K) ||
      m.expert_up_type != uint32_t(kQ2K)) {
    std::fprintf(stderr, "glm prefill: unsupported state arch=%p ready=%s gate=%u up=%u\n",
                 static_cast<const void*>(m.arch_model.get()), ready ? "true" : "false",
                 m.expert_gate_type, m.expert_up_type);
    return nullptr;
  }
  if (m.expert_count > uint32_t(kPrefillRouteEntries) || m.expert_used_count < 1 ||
      m.expert_used_count > uint32_t(kMaxSelected)) {
    std::fprintf(stderr, "glm prefill: unsupported routing dimensions experts=%u selected=%u\n",
                 m.expert_count, m.expert_used_count);
    return nullptr;
  }
  int32_t end = 0;
  if (__builtin_add_overflow(position, n, &end)) return nullptr;
  if (g52_gpu_glm_prefill_alloc(gpu, n, end) != 0) {
    std::fprintf(stderr, "glm prefill: GPU scratch allocation failed for %d tokens\n", n);
    return nullptr;
  }
  const size_t ne = m.n_embd, e = m.expert_count;
  std::vector<float> embeddings(size_t(n) * ne, 0.0f), scores(size_t(n) * e, 0.0f);
  for (int32_t t = 0; t < n; ++t) {
    if (!glm_embed(m, tokens[t], embeddings.data() + size_t(t) * ne)) return nullptr;
  }
  if (g52_gpu_glm_prefill_upload(gpu, embeddings.data(), n) != 0) return nullptr;
  // The upload reads the host rows from the stream; they must outlive it.
  g52_gpu_sync(gpu);

  const PrefillRouteSettings settings = read_settings();
  const bool profile = setting_present(settings::kPrefillProfileKey);
  const double wall_start = glm_now_seconds();
  Clocks clocks;
  const GlmArchModel& arch = *m.arch_model;
  for (int32_t layer = 0; layer < int32_t(arch.n_decode_layers); ++layer) {
    if (cancelled(cancel_a, cancel_b)) return nullptr;
    const double t = glm_now_seconds();
    const int rc = g52_gpu_glm_prefill_attention(gpu, layer, n, position, scores.data());
    clocks.layer += glm_now_seconds() - t;
    if (rc < 0) {
      std::fprintf(stderr, "glm prefill: layer %d failed with rc=%d\n", layer, rc);
      return nullptr;
    }
    if (rc == 1) continue;
    if (!run_moe_layer(m, layer, n, scores, settings, clocks)) return nullptr;
  }
  if (cancelled(cancel_a, cancel_b)) return nullptr;
  float* logits = g52_gpu_glm_prefill_logits(gpu, n - 1);
  if (profile) {
    const double wall = glm_now_seconds() - wall_start;
    std::fprintf(stderr,
                 "GLM prefill: tokens=%d wall=%.3fs tok/s=%.1f layer=%.3fs route=%.3fs "
                 "load=%.3fs finish=%.3fs substitutions=%lld miss_picks=%lld approximate=%d "
                 "wp=%.3f\n",
                 n, wall, wall > 0.0 ? double(n) / wall : 0.0, clocks.layer, clocks.route,
                 clocks.load, clocks.finish, static_cast<long long>(clocks.substitutions),
                 static_cast<long long>(clocks.miss_picks), settings.approximate ? 1 : 0,
                 double(settings.weight_protect));
  }
  return logits;
}

}  // namespace

float* glm52_prefill(GlmNativeModel* model, const uint32_t* tokens, int32_t n, int32_t position,
                     const std::atomic<bool>* cancel_a, const std::atomic<bool>* cancel_b) {
  try {
    return prefill_chunk(model, tokens, n, position, cancel_a, cancel_b);
  } catch (const std::bad_alloc&) {
    // A chunk too large for host memory declines; a layer's leases were released on the way.
    return nullptr;
  }
}

bool glm52_prefill_needs_fallback(const GlmNativeModel* model) {
  return model != nullptr && model->batched_prefill_off;
}

std::optional<std::string> glm52_prefill_unrun_form(const GlmNativeModel& model) {
  // The load takes Q2_K parts only all three at once, and every row's gate and up parts alike.
  if (model.expert_gate_type != uint32_t(kQ2K)) {
    const uint32_t first_moe = model.arch_model ? model.arch_model->leading_dense_count : 0;
    const uint32_t down =
        first_moe < model.layers.size() ? model.layers[first_moe].expert_down_type : 0;
    return "layer " + std::to_string(first_moe) + " expert parts are " +
           backends::part_types_text(model.expert_gate_type, model.expert_up_type, down);
  }
  std::string weight = g52_gpu_glm_prefill_unrun_weight(model.gpu.get());
  if (!weight.empty()) return weight;
  return std::nullopt;
}

}  // namespace parvelin::glm52

/*
 * Decodes one token through the DeepSeek-4 GPU model. The token's embedding row is dequantised on
 * the host and seeds the GPU hidden state. Each layer's attention is launched, its router scores
 * are awaited, and the token is routed by a hash table or by biased top-k. The routed experts then
 * run from the cache (with CAR substitution and prefetch or backfill) or are read directly, and
 * the next layer is launched. A lease guard syncs the GPU and releases held cache leases on every
 * early return; success disarms it after the logits are read.
 */
#include "backends/deepseek4/decode_step.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "backends/deepseek4/gpu/ds4_upload.h"
#include "backends/deepseek4/settings_keys.h"
#include "backends/shared_gpu/ds4_gpu.h"
#include "car/car_state.h"
#include "car/car_substitute.h"
#include "runtime/native_cpu.h"
#include "settings/settings_c.h"

namespace parvelin::deepseek4 {
namespace {

constexpr int32_t kMaxSlots = kDs4MaxRoute;
constexpr int32_t kMaxExperts = 256;
// Floor on the weight sum, so that scaling a route whose weights sum to zero or nearly zero stays
// finite.
constexpr float kMinWeightSum = 0x1p-14f;

int setting_atoi(const char* name) {
  const char* v = settings_get_c(name);
  return v != nullptr ? std::atoi(v) : 0;
}

double now_seconds() {
  // The clock starts at the first call; only differences are used.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// State shared by one token's layers: car_counted makes the CAR token count rise once per token
// rather than once per layer.
struct StepContext {
  Ds4NativeModel& m;
  runtime::ExpertRuntime& rt;
  bool car_admitted = false;
  bool car_counted = false;
  bool skip_routed = false;
};

int run_staged(StepContext& c, int32_t l, const uint64_t* pointers, const Ds4Route& r) {
  Ds4NativeModel& m = c.m;
  return ds4_gpu_run_staged_experts(
      m.gpu.get(), pointers, r.weights.data(), r.n, int32_t(m.n_embd), int32_t(m.n_ff_expert),
      m.expert_gate_bytes, m.expert_up_bytes, m.expert_stride, int32_t(m.expert_gate_type),
      int32_t(m.expert_up_type), int32_t(m.layers[size_t(l)].expert_down_type), nullptr, 0);
}

bool cached_execution(StepContext& c, int32_t l, const float* scores, Ds4Route& r) {
  runtime::ExpertRuntime& rt = c.rt;
  Ds4NativeModel& m = c.m;
  const bool backfill = rt.has_backfill();
  std::array<uint8_t, kMaxSlots> miss{};
  for (int32_t k = 0; k < r.n; ++k) {
    const int32_t id = r.ids[size_t(k)];
    // With backfill, an expert that is still loading counts as present. A negative id, a failed
    // query or a false result marks the slot as a miss.
    auto resident = backfill ? rt.expert_is_loading_or_resident(l, id) : rt.expert_is_resident(l, id);
    miss[size_t(k)] = id < 0 || !resident || !*resident ? 1 : 0;
  }
  car::CarOutcome picks;
  car::CarState& car = rt.car();
  // CAR runs only when it is enabled and the position is admitted. It can rewrite the route's ids
  // and weights in place and reports the experts it replaced in picks.
  if (car.enabled && c.car_admitted) {
    if (!c.car_counted) {
      ++car.tokens;
      c.car_counted = true;
    }
    car::CarRoute route;
    route.ids = std::span<int32_t>(r.ids.data(), size_t(r.n));
    route.weights = std::span<float>(r.weights.data(), size_t(r.n));
    route.scores = std::span<const float>(scores, m.expert_count);
    route.miss = std::span<uint8_t>(miss.data(), size_t(r.n));
    route.layer = l;
    route.n_experts = int32_t(m.expert_count);
    route.candidate_limit = int32_t(m.expert_count);
    route.weight_scale = m.routed_scale;
    route.skip = r.normalised;
    rt.car_substitute_resident(route, picks);
  }
  // Scaling comes after substitution, so substituted weights are part of the sum. Hash routes are
  // already scaled and are skipped.
  if (!r.normalised) ds4_scale_route(r, m.routed_scale);
  // With routed experts skipped, acquisition and the kernel are left out, but CAR bookkeeping and
  // the follow-up for replaced experts still happen.
  if (!c.skip_routed) {
    auto got = rt.acquire_experts(l, std::span<const int32_t>(r.ids.data(), size_t(r.n)));
    if (!got) {
      std::fprintf(stderr, "ds4_forward GPU: expert acquire failed layer %d: %s\n", l,
                   got.error().message.c_str());
      return false;
    }
    std::array<uint64_t, kMaxSlots> pointers{};
    // Slots beyond what was acquired keep a zero pointer.
    for (size_t i = 0; i < got->size() && i < pointers.size(); ++i) {
      pointers[i] = reinterpret_cast<uint64_t>((*got)[i]);
    }
    if (run_staged(c, l, pointers.data(), r) != 0) {
      std::fprintf(stderr, "ds4_forward GPU: expert kernel failed at layer %d\n", l);
      return false;
    }
  }
  // Replaced experts are prefetched when there is no backfill, and a failure there is only logged.
  // With backfill, their router scores are reported instead.
  const uint32_t m_replaced = std::min<uint32_t>(picks.replaced_count, kMaxSlots);
  if (m_replaced > 0) {
    std::span<const int32_t> ids(picks.replaced.data(), m_replaced);
    if (!backfill) {
      if (auto ok = rt.prefetch_experts(l, ids); !ok) {
        std::fprintf(stderr, "ds4_forward GPU: expert prefetch failed layer %d: %s\n", l,
                     ok.error().message.c_str());
      }
    } else {
      std::array<float, kMaxSlots> replaced_scores{};
      for (uint32_t i = 0; i < m_replaced; ++i) {
        const int32_t id = picks.replaced[i];
        // An id outside the expert range reports a score of 0.
        replaced_scores[i] = id >= 0 && uint32_t(id) < m.expert_count ? scores[id] : 0.0f;
      }
      rt.backfill_observe_routes(uint32_t(l), ids,
                                 std::span<const float>(replaced_scores.data(), m_replaced));
    }
  }
  return true;
}

bool direct_execution(StepContext& c, int32_t l, Ds4Route& r) {
  // The direct path reads the experts even when routed execution is skipped.
  auto read = c.rt.read_experts_direct(uint32_t(l), std::span<const int32_t>(r.ids.data(), size_t(r.n)));
  if (!read) {
    std::fprintf(stderr, "ds4_forward GPU: expert read failed layer %d: %s\n", l,
                 read.error().message.c_str());
    return false;
  }
  if (!r.normalised) ds4_scale_route(r, c.m.routed_scale);
  if (c.skip_routed) return true;
  std::array<uint64_t, kMaxSlots> pointers{};
  for (size_t i = 0; i < read->size() && i < pointers.size(); ++i) {
    pointers[i] = reinterpret_cast<uint64_t>((*read)[i]);
  }
  if (run_staged(c, l, pointers.data(), r) != 0) {
    std::fprintf(stderr, "ds4_forward GPU: expert kernel failed at layer %d\n", l);
    return false;
  }
  return true;
}

}  // namespace

void ds4_scale_route(Ds4Route& r, float routed_scale) {
  // Weights 0.2 and 0.3 with routed_scale 2.5 give a sum of 0.5 and a factor of 5, so the weights
  // become 1.0 and 1.5. An empty route sums to -0.0, which the floor replaces with 2^-14.
  float sum = -0.0f;
  for (int32_t k = 0; k < r.n; ++k) sum += r.weights[size_t(k)];
  const float factor = routed_scale / std::max(sum, kMinWeightSum);
  for (int32_t k = 0; k < r.n; ++k) r.weights[size_t(k)] *= factor;
}

// Hash route of a layer with a token table, else top-k on the biased scores; false for an id
// outside the expert range.
bool ds4_route_token(const Ds4NativeModel& m, const Ds4Layer& layer, int32_t l, int32_t token,
                     const float* scores, Ds4Route& r) {
  const int32_t n = int32_t(m.expert_used_count);
  const int32_t experts = int32_t(m.expert_count);
  r.n = n;
  if (uint32_t(l) < m.n_hash_layers && layer.ffn_gate_tid2eid.present()) {
    // The table holds n int32 ids per token. With n = 6 and token 10, entries 60 to 65 are read,
    // and bytes 240 to 264 must lie within the table.
    const uint64_t at = uint64_t(token) * uint64_t(n);
    if ((at + uint64_t(n)) * sizeof(int32_t) > layer.ffn_gate_tid2eid.size()) return false;
    for (int32_t k = 0; k < n; ++k) {
      int32_t id = 0;
      std::memcpy(&id, layer.ffn_gate_tid2eid.data() + (at + uint64_t(k)) * sizeof(int32_t),
                  sizeof id);
      if (id < 0 || id >= experts) return false;
      r.ids[size_t(k)] = id;
      r.weights[size_t(k)] = scores[id];
    }
    // Hash routes are scaled here and marked normalised, so the execution paths do not scale them
    // again.
    ds4_scale_route(r, m.routed_scale);
    r.normalised = true;
    return true;
  }
  std::array<float, kMaxExperts> biased{};
  for (int32_t e = 0; e < experts; ++e) {
    // The per-expert bias only affects which experts are selected; the weights are later taken
    // from the unbiased scores.
    biased[size_t(e)] = scores[e] + (layer.exp_probs_b.empty() ? 0.0f : layer.exp_probs_b[size_t(e)]);
  }
  std::array<float, kMaxSlots> values{};
  native_cpu_top_k(biased.data(), experts, n, r.ids.data(), values.data());
  for (int32_t k = 0; k < n; ++k) {
    const int32_t id = r.ids[size_t(k)];
    if (id < 0 || id >= experts) return false;
    r.weights[size_t(k)] = scores[id];
  }
  r.normalised = false;
  return true;
}

Ds4LeaseGuard::~Ds4LeaseGuard() {
  // An unarmed guard does nothing. An armed one waits for the GPU before releasing held leases, so
  // that no running kernel still reads them.
  if (!armed_) return;
  ds4_gpu_sync(ctx_);
  if (runtime_ != nullptr && runtime_->cache_state() != nullptr) runtime_->release_held_leases();
  armed_ = false;
}

bool ds4_embed_token(const Ds4NativeModel& m, int32_t token, float* out) {
  if (token < 0 || out == nullptr || !m.token_embd.present()) return false;
  if (uint32_t(token) >= m.vocab_size) return false;
  const uint64_t n = m.n_embd;
  uint64_t row = 0;
  switch (m.token_embd.type) {
    // Row bytes per type: 4 per value, 2 per value, 34 per block of 32 values (Q8_0), and 144 per
    // block of 256 (Q4_K). With n = 4096 and type 8, that is 128 blocks, or 4352 bytes.
    case 0: row = 4 * n; break;
    case 1: row = 2 * n; break;
    case 8: row = n / 32 * 34; break;
    case 12: row = n / 256 * 144; break;
    default: return false;
  }
  const uint64_t offset = uint64_t(token) * row;
  if (offset + row > m.token_embd.size()) return false;
  const uint8_t* src = m.token_embd.data() + offset;
  switch (m.token_embd.type) {
    case 0: std::memcpy(out, src, row); break;
    case 1:
      for (uint64_t i = 0; i < n; ++i) {
        uint16_t bits = 0;
        std::memcpy(&bits, src + 2 * i, 2);
        out[i] = native_half_to_float(bits);
      }
      break;
    case 8: native_dequantize_q8_0(src, out, int64_t(n)); break;
    // Only type 12 reaches this branch, because the first switch refused every other type.
    default: native_dequantize_q4_k(src, out, int64_t(n)); break;
  }
  return true;
}

float* ds4_forward(Ds4NativeModel* model, int32_t token, int32_t position) {
  if (model == nullptr) return nullptr;
  Ds4NativeModel& m = *model;
  const bool debug = setting_atoi(kDebug) > 0;
  int32_t layers = int32_t(m.block_count);
  // The layer setting only lowers the count, and only when it is positive.
  if (const char* v = settings_get_c(kDs4MaxLayer); v != nullptr && *v != '\0') {
    const int limit = std::atoi(v);
    if (limit > 0 && limit < layers) layers = limit;
  }
  // The 256-entry limit on experts matches the biased-score array. Embedding the token here also
  // fills hidden_scratch, which is used on the next lines.
  if (!m.gpu || m.hidden_scratch.size() < m.n_embd || m.layers.empty() ||
      m.expert_used_count < 1 || m.expert_used_count > uint32_t(kMaxSlots) ||
      m.expert_count > uint32_t(kMaxExperts) || layers < 1 || !m.expert_runtime ||
      !ds4_embed_token(m, token, m.hidden_scratch.data())) {
    std::fprintf(stderr, "ds4_forward: GPU context not initialized or model layout is invalid\n");
    return nullptr;
  }
  Ds4GpuContext* gpu = m.gpu.get();
  if (!ds4_gpu_ready(gpu)) {
    std::fprintf(stderr, "ds4_forward: GPU context not initialized (GPU-only build)\n");
    return nullptr;
  }
  ds4_gpu_hc_init(gpu, m.hidden_scratch.data());
  runtime::ExpertRuntime& rt = *m.expert_runtime;
  const bool has_cache = rt.cache_state() != nullptr;
  // Leases still held from an earlier step are released before this token takes new ones.
  if (has_cache) rt.release_held_leases();
  Ds4LeaseGuard guard(gpu, &rt);

  const auto [in_prompt_set, in_prompt] = car::overlay_int_setting(kCarInPrompt);
  StepContext c{m, rt};
  // With a prompt length of 100 and no in-prompt setting, positions 0 to 99 are not admitted to
  // CAR and position 100 onward is. An unknown prompt length (0 or less) admits every position.
  c.car_admitted = (in_prompt_set && in_prompt >= 1) || rt.car().prompt_length <= 0 ||
                   position >= rt.car().prompt_length;
  c.skip_routed = setting_atoi(kDs4SkipRouted) > 0;
  const bool attn_only = setting_atoi(kDs4AttnOnly) > 0;
  const bool debug_route = settings_get_c(kDs4DebugRoute) != nullptr;

  // Layer 0 is launched before the loop; each pass launches the next layer only after finishing
  // the current one, and the router-score read waits on it.
  ds4_gpu_decode_layer(gpu, 0, position);
  double router_wait = 0.0, host_work = 0.0;
  for (int32_t l = 0; l < layers; ++l) {
    const double layer_start = now_seconds();
    if (has_cache && rt.has_backfill()) {
      if (auto ok = rt.next_layer_backfill(uint32_t(l)); !ok) {
        std::fprintf(stderr, "ds4_forward GPU: next-layer prefetch failed layer %d: %s\n", l,
                     ok.error().message.c_str());
      }
    }
    double t = now_seconds();
    const float* scores = ds4_gpu_router_scores(gpu);
    router_wait += now_seconds() - t;
    // Early returns leave the guard armed, so its destructor syncs and releases the leases.
    if (scores == nullptr) return nullptr;
    // With attention only, logits are read after the first router wait and no layer is routed;
    // disarming keeps the guard from syncing or releasing.
    if (attn_only) {
      guard.disarm();
      return ds4_gpu_logits(gpu, &m);
    }
    const double host_start = now_seconds();
    Ds4Route r;
    if (!ds4_route_token(m, m.layers[size_t(l)], l, token, scores, r)) return nullptr;
    // Route frequencies are counted for every layer before its experts run, including routes CAR
    // later rewrites.
    ds4_gpu_freq_add(gpu, l, r.ids.data(), r.n);
    if (debug_route) {
      std::fprintf(stderr, "DS4 route %s L%d:", "normal", l);
      for (int32_t k = 0; k < r.n; ++k) {
        std::fprintf(stderr, " %d:%.7f", r.ids[size_t(k)], double(r.weights[size_t(k)]));
      }
      std::fprintf(stderr, "\n");
    }
    const bool ok = has_cache ? cached_execution(c, l, scores, r) : direct_execution(c, l, r);
    if (!ok) return nullptr;
    ds4_gpu_layer_finish(gpu, l);
    if (l + 1 < layers) ds4_gpu_decode_layer(gpu, l + 1, position);
    host_work += now_seconds() - host_start;
    const double elapsed = now_seconds() - layer_start;
    // The layer time is split into whole seconds and nanoseconds: 1.25 s becomes 1 and 250000000.
    const auto secs = uint64_t(elapsed);
    rt.backfill_record_layer_time(uint32_t(l), secs, uint32_t((elapsed - double(secs)) * 1e9));
  }
  const double t = now_seconds();
  float* logits = ds4_gpu_logits(gpu, &m);
  const double logits_time = now_seconds() - t;
  // On success the guard is disarmed after the logits are read, so it neither syncs nor releases.
  guard.disarm();
  if (debug) {
    std::fprintf(stderr, "  GPU: sync=%.1fms cpu=%.1fms logits=%.1fms | tot=%.1fms\n",
                 router_wait * 1e3, host_work * 1e3, logits_time * 1e3,
                 (router_wait + host_work + logits_time) * 1e3);
  }
  return logits;
}

}  // namespace parvelin::deepseek4

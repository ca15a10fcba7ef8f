/*
 * Runs one token through the model: glm52_forward embeds it, decodes each layer on the GPU, routes
 * every MoE layer on the host from the router scores that layer returns, runs the chosen experts
 * and reads back the logits. run_experts splits the routed experts by residency and picks one of
 * three execution paths from that split, the expert types and the settings: phased, overlapped or
 * a single staged call. Expert memory comes from runtime leases, or from direct reads when there
 * is no cache. GlmLeaseGuard syncs the stream and drops the held leases on every early return, and
 * is disarmed only after the logits exist.
 */
#include "backends/glm52/forward_step.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "backends/glm52/cpu_reference.h"
#include "backends/glm52/gpu/glm_gpu.h"
#include "backends/glm52/host_routing.h"
#include "backends/glm52/setting_read.h"
#include "backends/glm52/settings_keys.h"
#include "backends/shared_gpu/g52_gpu.h"
#include "car/car_state.h"
#include "storage/decode.h"

namespace parvelin::glm52 {
namespace {

// Type id compared against the gate, up and down expert types; the phased and overlapped paths
// need all three to equal it.
constexpr int32_t kQ2K = 10;
// glm52_forward rejects any model with more experts than this.
constexpr int32_t kMaxExperts = 256;

// Read once per step; every flag defaults off except overlap.
struct StepSettings {
  bool ref = false;
  bool debug = false;
  bool backfill = false;
  bool skip_experts = false;
  bool phased = false;
  bool overlap = true;
  GlmRouteSettings route;

  static StepSettings read() {
    StepSettings s;
    s.ref = setting_present(kGlmRef);
    s.debug = setting_atoi(kDebug, 0) >= 1;
    s.backfill = setting_atoi(kBackfill, 0) == 1;
    s.skip_experts = setting_present(kGlmSkipExperts);
    s.phased = setting_atoi(kGlmPhased, 0) != 0;
    // A missing key leaves overlap on; a present key turns it off only when it reads as 0.
    s.overlap = !setting_present(kGlmExpertOverlap) || setting_atoi(kGlmExpertOverlap, 0) != 0;
    s.route = GlmRouteSettings::read();
    return s;
  }
};

// Seconds accumulated per phase over the whole step; their sum is the total on the debug line.
struct Timers {
  double attention = 0, io = 0, routing = 0, ffn = 0;
};

// Fixed-capacity list of expert ids with their routing weights. add does no bound check, so
// callers must keep n at most kMaxSelected.
struct Slots {
  std::array<int32_t, kMaxSelected> ids{};
  std::array<float, kMaxSelected> weights{};
  int32_t n = 0;
  void add(int32_t id, float w) {
    ids[size_t(n)] = id;
    weights[size_t(n)] = w;
    ++n;
  }
  std::span<const int32_t> id_span() const { return {ids.data(), size_t(n)}; }
};

// Per-step working storage of the expert execution. It lives for the whole step: the copies
// of addresses and weights queued on the stream read these arrays after the calls return.
struct LayerRun {
  GlmNativeModel& model;
  const StepSettings& settings;
  Timers& timers;
  int32_t layer = 0;
  // Device addresses of the acquired experts. The overlap path puts the resident ones first and
  // the missing ones from index resident.n. The CPU reference reads this array after run_experts.
  std::array<uint64_t, kMaxSelected> pointers{};
  // Reset by each run_experts call. resident and missing split the routing by residency, and all
  // holds the full routing order for the single-call path.
  Slots resident{}, missing{}, all{};
};

// Leases the list's experts into out, charging the time to io; on failure it prints the prefix and
// the layer number.
bool acquire(LayerRun& run, const Slots& slots, uint64_t* out, const char* failure) {
  const double t = glm_now_seconds();
  auto ok = glm_acquire_experts(*run.model.expert_runtime, run.layer, slots.id_span(), out);
  run.timers.io += glm_now_seconds() - t;
  if (!ok) {
    std::fprintf(stderr, "%s %d\n", failure, run.layer);
    return false;
  }
  return true;
}

// Always returns false, so callers can return its result directly.
bool ffn_failed(const LayerRun& run, int32_t down_type) {
  std::fprintf(stderr, "glm: expert FFN failed layer %d (gate=%u up=%u down=%d)\n", run.layer,
               run.model.expert_gate_type, run.model.expert_up_type, down_type);
  return false;
}

// One GPU call runs the whole gate/up/down FFN over n experts, charged to ffn; a nonzero return
// means failure.
int staged(LayerRun& run, const uint64_t* pointers, const float* weights, int32_t n,
           int32_t down_type) {
  GlmNativeModel& m = run.model;
  const double t = glm_now_seconds();
  const int r = g52_gpu_run_staged_experts(
      m.gpu.get(), pointers, weights, n, int32_t(m.n_embd), int32_t(m.n_ff_expert),
      m.expert_gate_bytes, m.expert_up_bytes, m.expert_stride, int32_t(m.expert_gate_type),
      int32_t(m.expert_up_type), down_type, nullptr, 0);
  run.timers.ffn += glm_now_seconds() - t;
  return r;
}

// Runs the routed experts of one layer; false after the failure's line.
bool run_experts(LayerRun& run, const GlmRouting& routing) {
  GlmNativeModel& m = run.model;
  runtime::ExpertRuntime& rt = *m.expert_runtime;
  const int32_t down_type = int32_t(m.layers[size_t(run.layer)].expert_down_type);
  Slots& resident = run.resident;
  Slots& missing = run.missing;
  Slots& all = run.all;
  // LayerRun is reused for every layer, so all three lists are cleared first.
  resident = missing = all = Slots{};
  for (int32_t i = 0; i < routing.n; ++i) {
    // Residency is indexed by expert id. For example, routing ids {5, 9, 2} with only 9 resident
    // gives resident {9} and missing {5, 2}, each keeping its own weight.
    Slots& target = routing.residency[size_t(routing.ids[i])] != 0 ? resident : missing;
    target.add(routing.ids[i], routing.weights[i]);
  }
  const bool q2k = int32_t(m.expert_gate_type) == kQ2K && int32_t(m.expert_up_type) == kQ2K &&
                   down_type == kQ2K;
  // A split is possible only when both lists are non-empty; otherwise everything goes to the
  // single staged call.
  const bool both = resident.n > 0 && missing.n > 0;
  // Phased takes precedence over overlap. With ref set neither split path runs, so run.pointers
  // ends in routing order, which matches the ids later passed to the CPU reference.
  const bool phased = both && run.settings.phased && q2k && !run.settings.ref;
  const bool overlap = both && !phased && q2k && run.settings.overlap && !run.settings.ref;
  uint64_t* ptrs = run.pointers.data();
  // The resident experts run a complete staged FFN and are added into the residual before the
  // missing experts are acquired. The second pass overwrites ptrs from index 0.
  if (phased) {
    if (!acquire(run, resident, ptrs, "glm: resident expert acquire failed layer")) return false;
    if (staged(run, ptrs, resident.weights.data(), resident.n, down_type) != 0) {
      return ffn_failed(run, down_type);
    }
    g52_gpu_residual_add(m.gpu.get());
    if (!acquire(run, missing, ptrs, "glm: missed expert acquire failed layer")) return false;
    if (staged(run, ptrs, missing.weights.data(), missing.n, down_type) != 0) {
      return ffn_failed(run, down_type);
    }
    return true;
  }
  // Compute for the resident experts is issued before the missing experts are acquired. The two
  // compute calls use start offsets 0 and resident.n, and combine_experts then reduces over all
  // resident.n + missing.n entries.
  if (overlap) {
    if (!acquire(run, resident, ptrs, "glm: resident expert acquire failed layer")) return false;
    double t = glm_now_seconds();
    int r = g52_gpu_compute_experts(m.gpu.get(), ptrs, resident.weights.data(), 0, resident.n,
                                    int32_t(m.n_embd), int32_t(m.n_ff_expert),
                                    m.expert_gate_bytes, m.expert_up_bytes, 1);
    run.timers.ffn += glm_now_seconds() - t;
    if (r != 0) return ffn_failed(run, down_type);
    if (!acquire(run, missing, ptrs + resident.n, "glm: missed expert acquire failed layer")) {
      return false;
    }
    t = glm_now_seconds();
    r = g52_gpu_compute_experts(m.gpu.get(), ptrs + resident.n, missing.weights.data(),
                                resident.n, missing.n, int32_t(m.n_embd),
                                int32_t(m.n_ff_expert), m.expert_gate_bytes, m.expert_up_bytes,
                                0);
    // Combine runs only after the second batch succeeds; its time is charged to ffn together with
    // that batch.
    if (r == 0) g52_gpu_combine_experts(m.gpu.get(), resident.n + missing.n);
    run.timers.ffn += glm_now_seconds() - t;
    return r == 0 ? true : ffn_failed(run, down_type);
  }
  // all keeps the routing order, so ptrs[i] ends up as the address of routing.ids[i].
  for (int32_t i = 0; i < routing.n; ++i) all.add(routing.ids[i], routing.weights[i]);
  const double t = glm_now_seconds();
  // With an expert cache the experts are leased; without one they are read directly and the
  // returned addresses are copied into ptrs.
  if (rt.cache_state() != nullptr) {
    auto ok = glm_acquire_experts(rt, run.layer, all.id_span(), ptrs);
    run.timers.io += glm_now_seconds() - t;
    if (!ok) {
      std::fprintf(stderr, "glm: expert acquire failed layer %d: %s\n", run.layer,
                   ok.error().message.c_str());
      std::fprintf(stderr, "glm: expert acquire failed layer %d\n", run.layer);
      return false;
    }
  } else {
    auto read = rt.read_experts_direct(uint32_t(run.layer), all.id_span());
    run.timers.io += glm_now_seconds() - t;
    if (!read) {
      std::fprintf(stderr, "glm: expert direct read failed layer %d: %s\n", run.layer,
                   read.error().message.c_str());
      return false;
    }
    for (size_t i = 0; i < read->size(); ++i) ptrs[i] = reinterpret_cast<uint64_t>((*read)[i]);
  }
  if (staged(run, ptrs, all.weights.data(), all.n, down_type) != 0) {
    return ffn_failed(run, down_type);
  }
  return true;
}

// Writes 1 for each resident expert and 0 otherwise into the first experts entries of residency.
// It uses the runtime's bulk map first. If that reports false, it queries each expert in turn, and
// a failed query counts as not resident.
void fill_residency(runtime::ExpertRuntime& rt, int32_t layer, int32_t experts,
                    GlmRouting& routing) {
  std::span<uint8_t> map(routing.residency.data(), size_t(experts));
  if (rt.expert_residency_map(uint32_t(layer), map)) return;
  for (int32_t e = 0; e < experts; ++e) {
    auto r = rt.expert_is_resident(layer, e);
    map[size_t(e)] = r && *r ? 1 : 0;
  }
}

}  // namespace

// Seconds since the first call in the process; only differences between calls are meaningful.
double glm_now_seconds() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the id unchanged when it falls in one of the listed ranges or values, and -1 for
// anything else.
int32_t check_ggml_type(int32_t id) {
  const bool known = (id >= 0 && id <= 3) || (id >= 6 && id <= 28) || id == 30 || id == 39 ||
                     id == 100 || id == 101;
  return known ? id : -1;
}

// Waits for the stream first, so no queued kernel or copy still reads leased expert memory when
// the leases go. A null runtime skips the release.
GlmLeaseGuard::~GlmLeaseGuard() {
  if (!armed_) return;
  g52_gpu_sync(ctx_);
  if (runtime_ != nullptr) runtime_->release_held_leases();
  armed_ = false;
}

// addresses must have room for ids.size() entries, written in the order acquire_experts returns
// them. On error nothing is written and the runtime's error is passed on.
runtime::RuntimeResult<void> glm_acquire_experts(runtime::ExpertRuntime& runtime, int32_t layer,
                                                 std::span<const int32_t> ids,
                                                 uint64_t* addresses) {
  auto got = runtime.acquire_experts(layer, ids);
  if (!got) return unexpected(std::move(got).error());
  for (size_t i = 0; i < got->size(); ++i) addresses[i] = reinterpret_cast<uint64_t>((*got)[i]);
  return {};
}

bool glm_embed(const GlmNativeModel& model, uint32_t token, float* out) {
  if (!model.token_embd.present() || out == nullptr || token >= (1u << 31)) return false;
  // Any type the f32 decoder reads, as the load accepted it.
  const int32_t type = model.token_embd.type;
  // A negative type id maps to no type and is rejected as unsupported.
  const std::optional<GgmlType> ggml = type < 0 ? std::nullopt : ggml_type_from_id(uint32_t(type));
  if (!ggml || !is_decodable(*ggml)) {
    std::fprintf(stderr, "glm_embed: unsupported embedding dtype %d\n", type);
    return false;
  }
  // Bytes in one packed row of n_embd values; an empty result is reported and rejected.
  const auto row = ggml_packed_byte_len(*ggml, model.n_embd);
  if (!row) {
    std::fprintf(stderr, "glm_embed: invalid row size for embedding dtype %s\n",
                 std::string(ggml_type_name(*ggml)).c_str());
    return false;
  }
  uint64_t offset = 0;
  // The row starts at token * row bytes, and an overflowing product fails without a message. For
  // example, a 2048-byte row puts token 3 at offset 6144, which is valid only if the tensor holds
  // at least 8192 bytes.
  if (__builtin_mul_overflow(uint64_t{token}, *row, &offset)) return false;
  if (offset + *row > model.token_embd.size()) {
    std::fprintf(stderr, "glm_embed: token id %u is outside the embedding tensor\n", token);
    return false;
  }
  auto ok = decode_to_f32(*ggml, std::span(model.token_embd.data() + offset, *row), model.n_embd,
                          std::span(out, model.n_embd));
  if (!ok) {
    std::fprintf(stderr, "glm_embed: %s\n", ok.error().message().c_str());
    return false;
  }
  return true;
}

float* glm52_forward(GlmNativeModel* model, uint32_t token, int32_t position) {
  if (model == nullptr) return nullptr;
  GlmNativeModel& m = *model;
  // In ref mode, position 0 runs the single-token check and records the token. Position 1 runs the
  // two-token check, but only once a token has been recorded. Both checks run before the readiness
  // check below, even when that check then fails.
  const bool ref = setting_present(kGlmRef);
  if (ref && position == 1 && glm_reference_token() >= 0) glm_ref_two_token_check(m, token);
  if (ref && position == 0) {
    glm_ref_single_token_check(m, token);
    set_glm_reference_token(static_cast<int32_t>(token));
  }
  if (!m.arch_model || !m.gpu || !m.expert_runtime || !g52_gpu_glm_ready(m.gpu.get())) {
    std::fprintf(stderr, "glm52_forward: GLM GPU context not ready\n");
    return nullptr;
  }
  // The selected count must lie in 1..kMaxSelected, the capacity of the Slots arrays.
  if (m.expert_count > kMaxExperts || m.expert_used_count < 1 ||
      m.expert_used_count > uint32_t(kMaxSelected)) {
    std::fprintf(stderr, "glm52_forward: unsupported routing dimensions experts=%u selected=%u\n",
                 m.expert_count, m.expert_used_count);
    return nullptr;
  }
  // The embedding is decoded into hidden_scratch on the host, then uploaded as the hidden state.
  if (!glm_embed(m, token, m.hidden_scratch.data())) return nullptr;
  GlmGpuContext* gpu = m.gpu.get();
  runtime::ExpertRuntime& rt = *m.expert_runtime;
  g52_gpu_set_hidden(gpu, m.hidden_scratch.data());
  const bool has_cache = rt.cache_state() != nullptr;
  // Releases the leases kept from the previous successful step (the guard is disarmed after
  // logits) before this step acquires new ones.
  if (has_cache) rt.release_held_leases();
  // From here on, any early return syncs the stream and releases this step's leases.
  GlmLeaseGuard guard(gpu, &rt);

  car::CarState& car = rt.car();
  const auto [in_prompt_set, in_prompt] = car::overlay_int_setting(kCarInPrompt);
  // car state is admitted when the overlay setting forces it, when no prompt length is recorded,
  // or once position reaches the prompt length. For example, a prompt_length of 12 admits
  // positions 12 and later.
  const bool car_admitted = (in_prompt_set && in_prompt >= 1) || car.prompt_length <= 0 ||
                            position >= car.prompt_length;
  const StepSettings settings = StepSettings::read();
  Timers timers;
  GlmRouteCounters counters;
  const GlmArchModel& arch = *m.arch_model;
  // Index of the first MoE layer, the only layer the ref router check compares.
  const int32_t first_moe = int32_t(arch.leading_dense_count);
  std::array<float, kMaxRouterEntries> scores{};
  LayerRun run{m, settings, timers};

  for (int32_t layer = 0; layer < int32_t(arch.n_decode_layers); ++layer) {
    double t = glm_now_seconds();
    // A negative result means failure. 0 means a dense layer, which runs its dense MLP and skips
    // routing. Otherwise scores holds that layer's router outputs.
    const int kind = g52_gpu_glm_decode_layer(gpu, layer, position, scores.data());
    timers.attention += glm_now_seconds() - t;
    if (kind < 0) {
      std::fprintf(stderr, "glm: attn layer %d failed\n", layer);
      return nullptr;
    }
    if (kind == 0) {
      t = glm_now_seconds();
      g52_gpu_glm_dense_mlp(gpu, layer);
      timers.ffn += glm_now_seconds() - t;
      g52_gpu_glm_trace(gpu, layer, position);
      continue;
    }
    const bool reference_layer = ref && layer == first_moe && position == 0;
    if (reference_layer) {
      glm_ref_router_check(m, arch.layers[size_t(layer)].ffn_gate_inp, scores.data(),
                           int32_t(m.expert_count), layer);
    }
    t = glm_now_seconds();
    const GlmLayerWeights& w = arch.layers[size_t(layer)];
    GlmRouteInput in;
    in.scores = std::span<const float>(scores.data(), m.expert_count);
    // An empty bias vector is passed as null.
    in.bias = w.exp_probs_b.empty() ? nullptr : w.exp_probs_b.data();
    in.experts_used = int32_t(m.expert_used_count);
    in.layer = layer;
    in.position = position;
    in.weights_scale = arch.expert_weights_scale;
    in.settings = settings.route;
    // Routing gets the car state only with an expert cache, car enabled and the position admitted.
    in.car = has_cache && car.enabled && car_admitted ? &car : nullptr;
    GlmRouting routing;
    // run_experts reads routing.residency to split resident from missing experts, so it is filled
    // before routing.
    fill_residency(rt, layer, int32_t(m.expert_count), routing);
    if (!glm_route_layer(in, routing, counters)) return nullptr;
    g52_gpu_freq_add(gpu, layer, routing.ranked.data(), int32_t(m.expert_used_count));
    timers.routing += glm_now_seconds() - t;

    // With skip_experts set, no routed expert runs, but g52_gpu_glm_moe below still does.
    if (!settings.skip_experts) {
      run.layer = layer;
      if (!run_experts(run, routing)) return nullptr;
      if (reference_layer) {
        glm_cpu_reference(m, w, layer, run.pointers.data(), routing.ids.data(),
                          routing.weights.data(), routing.n);
      }
    }
    t = glm_now_seconds();
    // Backfill prefetches the experts that routing replaced; a failure is only logged and the step
    // continues.
    if (settings.backfill && routing.picks.replaced_count > 0) {
      auto ok = rt.prefetch_experts(
          layer, std::span<const int32_t>(routing.picks.replaced.data(),
                                          routing.picks.replaced_count));
      if (!ok) {
        std::fprintf(stderr, "glm: expert prefetch failed layer %d: %s\n", layer,
                     ok.error().message.c_str());
      }
    }
    g52_gpu_glm_moe(gpu, layer);
    g52_gpu_glm_trace(gpu, layer, position);
    // The prefetch and the MoE call are timed together as ffn.
    timers.ffn += glm_now_seconds() - t;
  }
  const double t = glm_now_seconds();
  float* logits = g52_gpu_glm_logits(gpu);
  const double logits_time = glm_now_seconds() - t;
  // Disarmed once the logits exist, so this step's leases stay held until the next step releases
  // them.
  guard.disarm();
  if (settings.debug) {
    const double ms = 1000.0;
    std::fprintf(stderr,
                 "  GLM tok%d: gpu=%.0fms io=%.0fms cpu=%.1fms ffn=%.1fms logits=%.1fms | "
                 "tot=%.0fms ro=%u drop=%u\n",
                 position, timers.attention * ms, timers.io * ms, timers.routing * ms,
                 timers.ffn * ms, logits_time * ms,
                 (timers.attention + timers.io + timers.routing + timers.ffn + logits_time) * ms,
                 counters.resident_only, counters.dropped);
  }
  return logits;
}

}  // namespace parvelin::glm52

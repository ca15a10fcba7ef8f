// One decode token on the host side: the GPU entries in order, the router's choice checked and
// counted, and, when the experts stream through the cache, the leases of each layer with
// cache-aware routing against the layer's residency. Leases never outlive the token.
#include <cstdio>
#include <limits>
#include <string>

#include "backends/qwen35moe/qwen_backend.h"
#include "car/car_state.h"
#include "car/car_substitute.h"
#include "car/residency_probe.h"
#include "settings/setting_keys.h"

namespace parvelin::qwen35moe {
namespace {

std::string id_list(const std::vector<int32_t>& ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(static_cast<uint32_t>(ids[i]));
  }
  return text + "]";
}

}  // namespace

// Refuses a step while poisoned_ is set, because an earlier token failed part-way. The caller's
// position must also equal position_ exactly, since the recurrent state moves forward one token at
// a time and cannot jump or repeat.
EngineResult<void> QwenBackend::check_step_start(int32_t position) const {
  if (poisoned_) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "Qwen session has a partial failed token; reset it before continuing");
  }
  if (position != position_) {
    return engine_fail(NativeErrorKind::InvalidInput,
                       "Qwen recurrent state expects position " + std::to_string(position_) +
                           ", got " + std::to_string(position));
  }
  return {};
}

// Cache-aware routing is off when every expert is resident or CAR is disabled. Otherwise it always
// applies to generated positions. Inside the prompt it applies only when the kCarInPromptKey
// overlay is present and positive, or when no prompt length is known. Example: prompt_length 100
// with the setting absent gives false at position 99 and true at 100.
bool QwenBackend::car_applies(int32_t position) {
  if (all_resident_) return false;
  const car::CarState& car = runtime_->car();
  if (!car.enabled) return false;
  const auto [present, value] = car::overlay_int_setting(settings::kCarInPromptKey);
  const bool in_prompt = present && value > 0;
  return in_prompt || car.prompt_length <= 0 || position >= car.prompt_length;
}

// Counters are indexed layer-major as layer * experts + id; with experts = 256, layer 2 expert 5
// is slot 517. Each counter stops at UINT32_MAX instead of wrapping. The ids must already be
// range-checked.
void QwenBackend::count_frequency(uint32_t layer, const std::vector<int32_t>& ids) {
  if (!expert_frequency_) return;
  for (int32_t id : ids) {
    uint32_t& counter = (*expert_frequency_)[uint64_t{layer} * shape_.experts + id];
    if (counter != std::numeric_limits<uint32_t>::max()) ++counter;
  }
}

// Every failure path here releases all leases held for this token, including those of earlier
// layers, before it returns.
EngineResult<void> QwenBackend::streamed_experts(uint32_t layer, std::vector<int32_t>& ids,
                                                 std::vector<float>& affinities, bool car_on) {
  const uint32_t used = shape_.experts_used;
  std::vector<float> weights(used, 0.0f);
  car::CarOutcome outcome;
  if (car_on) {
    // One byte per expert of this layer; a zero byte marks an expert that is not resident.
    std::vector<uint8_t> residency(shape_.experts, 0);
    if (auto map = runtime_->expert_residency_map(layer, residency); !map) {
      release_expert_leases();
      return engine_fail(NativeErrorKind::ResourceExhausted, map.error().message);
    }
    std::vector<uint8_t> miss(used, 0);
    // Seeds the route with the router's own choice: each pick's affinity becomes its weight, and
    // miss flags the picks that are not resident.
    for (uint32_t k = 0; k < used; ++k) {
      weights[k] = affinities[ids[k]];
      miss[k] = residency[ids[k]] == 0 ? 1 : 0;
    }
    const car::MapResidencyProbe probe(residency);
    car::CarRoute route{ids,
                        weights,
                        affinities,
                        miss,
                        static_cast<int32_t>(layer),
                        static_cast<int32_t>(shape_.experts),
                        static_cast<int32_t>(shape_.experts),
                        1.0f,
                        false};
    car::car_substitute(runtime_->car(), probe, route, outcome);
    // The weights are renormalized against 1.0 after substitution. Only in the CAR case are they
    // handed to the expert kernel; otherwise it gets nullptr.
    car::renormalize_route_weights(weights, 1.0f);
  }
  // Leases the ids as they stand after any substitution, so the addresses match the experts that
  // actually run. These leases are held until decode_token releases them after the LM head.
  auto addresses = runtime_->acquire_experts(static_cast<int32_t>(layer), ids);
  if (!addresses) {
    release_expert_leases();
    return engine_fail(NativeErrorKind::ResourceExhausted, addresses.error().message);
  }
  if (gpu_table_.layer_experts(gpu_, layer, addresses->data(), car_on ? weights.data() : nullptr,
                               gate_bytes_, up_bytes_) != 0) {
    // On a GPU failure the context is drained before the leases are released, the same order every
    // GPU failure path after routing keeps.
    drain();
    release_expert_leases();
    return unexpected(gpu_error("routed expert execution"));
  }
  // Experts CAR replaced are loaded in the background for later tokens; nobody waits for them.
  if (outcome.replaced_count > 0) {
    const std::span<const int32_t> replaced(outcome.replaced.data(), outcome.replaced_count);
    // A failed backfill is only logged; the token itself still succeeds.
    if (auto ok = runtime_->prefetch_experts(static_cast<int32_t>(layer), replaced); !ok) {
      std::fprintf(stderr, "GPU: Qwen CAR backfill failed at layer %u: %s\n", layer,
                   ok.error().message.c_str());
    }
  }
  return {};
}

// Embeds the token, then runs each layer's attention and routing followed by its expert step, and
// finally the LM head into vocab floats. Ids are fetched from the GPU only when experts stream or
// frequencies are counted. Affinities are fetched only when CAR applies.
EngineResult<std::vector<float>> QwenBackend::decode_token(TokenId token, int32_t position,
                                                           bool car_on) {
  if (gpu_table_.embed(gpu_, token, position) != 0) return unexpected(gpu_error("embedding lookup"));
  if (car_on) ++runtime_->car().tokens;

  const bool want_ids = !all_resident_ || expert_frequency_.has_value();
  std::vector<int32_t> ids(shape_.experts_used, 0);
  std::vector<float> affinities(shape_.experts, 0.0f);
  for (uint32_t layer = 0; layer < shape_.layers; ++layer) {
    // Cleared for each layer so nothing from the previous layer carries over when the GPU writes
    // no output.
    std::fill(ids.begin(), ids.end(), 0);
    std::fill(affinities.begin(), affinities.end(), 0.0f);
    if (gpu_table_.layer_route(gpu_, layer, position, want_ids ? ids.data() : nullptr,
                               car_on ? affinities.data() : nullptr) != 0) {
      drain();
      release_expert_leases();
      return unexpected(gpu_error("attention and routing"));
    }
    if (want_ids) {
      // Any id outside [0, experts) aborts the token with the full id list. This check protects
      // the later indexing of affinities, residency and the frequency table.
      for (int32_t id : ids) {
        if (id < 0 || static_cast<uint32_t>(id) >= shape_.experts) {
          release_expert_leases();
          return engine_fail(NativeErrorKind::ExecutionFailed,
                             "Qwen GPU router returned invalid expert ids " + id_list(ids));
        }
      }
    }
    count_frequency(layer, ids);
    // Resident path: no leases are taken, and the expert and weight pointers are null.
    if (all_resident_) {
      if (gpu_table_.layer_experts(gpu_, layer, nullptr, nullptr, gate_bytes_, up_bytes_) != 0) {
        drain();
        return unexpected(gpu_error("resident expert execution"));
      }
      resident_expert_uses_ += shape_.experts_used;
      // Saturating add: if the sum wrapped it is smaller than the addend, so it is pinned at
      // UINT64_MAX.
      if (resident_expert_uses_ < shape_.experts_used) {
        resident_expert_uses_ = std::numeric_limits<uint64_t>::max();
      }
    } else if (auto ok = streamed_experts(layer, ids, affinities, car_on); !ok) {
      return unexpected(std::move(ok).error());
    }
  }
  std::vector<float> logits(shape_.vocab, 0.0f);
  if (gpu_table_.logits(gpu_, logits.data(), static_cast<int32_t>(shape_.vocab)) != 0) {
    drain();
    release_expert_leases();
    return unexpected(gpu_error("LM head"));
  }
  // Releasing only after the LM head makes the leases span exactly one token.
  release_expert_leases();
  return logits;
}

EngineResult<std::vector<float>> QwenBackend::forward(TokenId token, int32_t position) {
  if (auto ok = check_step_start(position); !ok) return unexpected(std::move(ok).error());
  // ++position_ would overflow at INT32_MAX, so that position is refused before any GPU work.
  if (position_ == std::numeric_limits<int32_t>::max()) {
    return engine_fail(NativeErrorKind::InvalidInput, "Qwen position overflow");
  }
  const bool car_on = car_applies(position);
  auto logits = decode_token(token, position, car_on);
  if (!logits) {
    // The GPU may hold part of this token's state already.
    poisoned_ = true;
    return logits;
  }
  // position_ advances only on success; on failure it stays put and the session is poisoned.
  ++position_;
  return logits;
}

}  // namespace parvelin::qwen35moe

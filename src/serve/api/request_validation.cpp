#include "serve/api/request_validation.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"

namespace parvelin::serve {
namespace {

// Finite and within [low, high]; NaN fails every comparison.
bool finite_between(float value, float low, float high) {
  return std::isfinite(value) && value >= low && value <= high;
}

std::string joined(const std::vector<std::string_view>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

Expected<std::optional<std::string>> requested_effort(const ChatCompletionRequest& request) {
  const auto& top = request.reasoning_effort;
  const std::optional<std::string> keyword =
      request.chat_template_kwargs ? request.chat_template_kwargs->reasoning_effort : std::nullopt;
  if (top && keyword && *top != *keyword) {
    return fail("reasoning_effort conflicts with chat_template_kwargs.reasoning_effort (" +
                debug_quote(*top) + " != " + debug_quote(*keyword) + ")");
  }
  return top ? top : keyword;
}

Expected<void> check_effort(const std::string& effort, const model::ModelFamily& family) {
  const auto& efforts = family.reasoning_efforts();
  const std::string name(family.name());
  if (efforts.empty()) return fail("model family " + name + " does not support reasoning_effort");
  if (std::find(efforts.begin(), efforts.end(), effort) == efforts.end()) {
    return fail("reasoning_effort must be one of " + joined(efforts, ", ") + " for model family " +
                name);
  }
  return {};
}

// The stop entries as texts, before the emptiness and length checks.
Expected<std::vector<std::string>> stop_entries(const Json& stop) {
  if (stop.is_null()) return std::vector<std::string>{};
  if (stop.is_string()) return std::vector<std::string>{stop.get<std::string>()};
  if (!stop.is_array()) return fail("stop must be a string or an array of strings");
  std::vector<std::string> entries;
  for (const Json& entry : stop) {
    if (!entry.is_string()) return fail("stop array entries must be strings");
    entries.push_back(entry.get<std::string>());
  }
  if (entries.size() > kMaxStopSequences) {
    return fail("stop supports at most " + std::to_string(kMaxStopSequences) + " sequences");
  }
  return entries;
}

}  // namespace

Expected<void> validate_unsupported_options(const ChatCompletionRequest& request) {
  if (request.n && !(request.n->is_number() && request.n->get<double>() == 1.0)) {
    return fail("n must be 1: one choice is generated per request (got " +
                model::compact_json(*request.n) + ")");
  }
  if (request.response_format) {
    const Json& format = *request.response_format;
    const Json* type = format.is_object() && format.contains("type") ? &format["type"] : nullptr;
    if (type == nullptr || *type != "text") {
      const std::string asked =
          type != nullptr && type->is_string() ? type->get<std::string>() : model::compact_json(format);
      return fail("response_format " + asked +
                  " is not supported: only {\"type\":\"text\"} is (no JSON or schema output)");
    }
  }
  return {};
}

Expected<model::RenderOptions> validate_reasoning_effort(const ChatCompletionRequest& request,
                                                         const model::ModelFamily& family) {
  model::RenderOptions options = family.default_render_options();
  const auto& kwargs = request.chat_template_kwargs;
  if (kwargs && kwargs->enable_thinking) options.enable_thinking = *kwargs->enable_thinking;
  const auto effort = requested_effort(request);
  if (!effort) return unexpected(effort.error());
  if (*effort) {
    if (auto checked = check_effort(**effort, family); !checked) {
      return unexpected(std::move(checked.error()));
    }
    options.reasoning_effort = **effort;
  }
  if (kwargs) {
    const auto clear = model::combine_thinking_history(
        kwargs->clear_thinking, kwargs->drop_thinking, kwargs->preserve_thinking);
    if (!clear) return unexpected(clear.error());
    if (*clear) options.clear_thinking = **clear;
  }
  return options;
}

Expected<SamplingParams> validate_sampling(const ChatCompletionRequest& request,
                                           const model::ModelFamily& family) {
  SamplingParams params;
  params.temperature = request.temperature.value_or(0.7f);
  if (!finite_between(params.temperature, 0.0f, 2.0f)) {
    return fail("temperature must be a finite number between 0 and 2");
  }
  params.top_p = request.top_p.value_or(0.9f);
  if (!finite_between(params.top_p, 0.0f, 1.0f)) {
    return fail("top_p must be a finite number between 0 and 1");
  }
  params.frequency_penalty = request.frequency_penalty.value_or(0.0f);
  if (!finite_between(params.frequency_penalty, -2.0f, 2.0f)) {
    return fail("frequency_penalty must be a finite number between -2 and 2");
  }
  const float presence = request.presence_penalty.value_or(0.0f);
  if (!finite_between(presence, -2.0f, 2.0f)) {
    return fail("presence_penalty must be a finite number between -2 and 2");
  }
  if (presence != 0.0f) return fail("non-zero presence_penalty is not supported");
  params.seed = request.seed;
  params.repetition_window = kRepetitionWindow;
  params.repetition_penalty = family.repetition_penalty();
  return params;
}

Expected<uint64_t> validate_max_tokens(const ChatCompletionRequest& request,
                                       uint64_t context_size) {
  const auto& legacy = request.max_tokens;
  const auto& current = request.max_completion_tokens;
  if (legacy && current && *legacy != *current) {
    return fail("max_tokens conflicts with max_completion_tokens (" + std::to_string(*legacy) +
                " != " + std::to_string(*current) + ")");
  }
  if (!legacy && !current) return std::min(context_size, kDefaultMaxTokens);
  const uint64_t requested = legacy ? *legacy : *current;
  const uint64_t limit = std::min(context_size, kMaxCompletionTokens);
  if (requested == 0) return fail("max_completion_tokens must be greater than zero");
  if (requested > limit) {
    return fail("max_completion_tokens must not exceed " + std::to_string(limit) +
                " for this server/model");
  }
  return requested;
}

Expected<std::vector<std::string>> validate_stop(const ChatCompletionRequest& request) {
  if (!request.stop) return std::vector<std::string>{};
  auto entries = stop_entries(*request.stop);
  if (!entries) return entries;
  for (const auto& entry : *entries) {
    if (entry.empty()) return fail("stop sequences must not be empty");
  }
  std::vector<std::string> distinct;
  for (auto& entry : *entries) {
    if (entry.size() > kMaxStopSequenceBytes) {
      return fail("stop sequences must not exceed " + std::to_string(kMaxStopSequenceBytes) +
                  " bytes");
    }
    if (std::find(distinct.begin(), distinct.end(), entry) == distinct.end()) {
      distinct.push_back(std::move(entry));
    }
  }
  return distinct;
}

}  // namespace parvelin::serve

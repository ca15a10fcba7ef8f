#include "serve/api/status_routes.h"

#include <algorithm>
#include <chrono>

#include "serve/api/error_body.h"
#include "serve/http/http_auth.h"

namespace parvelin::serve {
namespace {

bool is_usable(const PhaseReport& phase) {
  return phase.kind == PhaseKind::Ready && phase.engine_available;
}

int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0,
                           std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

const char* health_phase(const PhaseReport& phase) {
  switch (phase.kind) {
    case PhaseKind::Loading:
      return "loading";
    case PhaseKind::Failed:
      return "failed";
    case PhaseKind::Ready:
      break;
  }
  // A ready engine that is shutting down or whose worker has gone is no longer healthy.
  return phase.engine_available ? "ready" : "failed";
}

}  // namespace

HttpResponse healthz(const RouteState& state) {
  return json_response(200, {{"phase", health_phase(state.read_phase())}, {"status", "ok"}});
}

HttpResponse readyz(const RouteState& state) {
  if (!is_usable(state.read_phase())) return readiness_error(state);
  return json_response(200, {{"status", "ready"}});
}

HttpResponse readiness_error(const RouteState& state) {
  const PhaseReport phase = state.read_phase();
  switch (phase.kind) {
    case PhaseKind::Loading:
      return error_response(503, "model is loading", "not_ready");
    case PhaseKind::Failed:
      return error_response(503, phase.failure, "load_failed");
    case PhaseKind::Ready:
      break;
  }
  return error_response(503, "inference worker unavailable", "worker_unavailable");
}

model::Json model_object(const RouteState& state, uint64_t context_size, int64_t created) {
  const model::ModelFamily& family = *state.family;
  const ModelFacts& facts = state.facts;
  model::Json efforts = model::Json::array();
  for (const std::string_view effort : family.reasoning_efforts()) efforts.push_back(effort);
  model::Json object = {
      {"created", created},
      {"id", state.model_id},
      {"object", "model"},
      {"owned_by", "parvelin"},
      {"parvelin_architecture", facts.architecture},
      {"parvelin_backend_id", facts.backend_id},
      {"parvelin_context_size", context_size},
      {"parvelin_default_enable_thinking", family.default_enable_thinking()},
      {"parvelin_default_reasoning_effort", nullptr},
      {"parvelin_gguf_version", facts.gguf_version},
      {"parvelin_max_completion_tokens", std::min(context_size, kMaxCompletionTokensCap)},
      {"parvelin_model_fingerprint", facts.model_fingerprint},
      {"parvelin_pack_version", nullptr},
      {"parvelin_quantization_profile", facts.quantization_profile},
      {"parvelin_reasoning_efforts", std::move(efforts)},
  };
  if (const auto effort = family.default_reasoning_effort()) {
    object["parvelin_default_reasoning_effort"] = *effort;
  }
  if (facts.pack_version) object["parvelin_pack_version"] = *facts.pack_version;
  return object;
}

HttpResponse list_models(const RouteState& state, const HttpHeaders& headers) {
  if (auto refused = check_api_key(state.api_key, headers)) return std::move(*refused);
  const PhaseReport phase = state.read_phase();
  if (!is_usable(phase)) return readiness_error(state);
  // The list object is written in declared order: data, then object.
  std::string body = "{\"data\":[";
  body += model::compact_json(model_object(state, phase.context_size, unix_seconds_now()));
  body += "],\"object\":\"list\"}";
  return HttpResponse{200, {{"content-type", "application/json"}}, std::move(body), {}};
}

}  // namespace parvelin::serve

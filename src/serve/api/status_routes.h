// GET /healthz, GET /readyz and GET /v1/models, and the 503 answer of a server that cannot take
// requests (shared with the chat route).
#pragma once

#include <cstdint>

#include "serve/http/http_message.h"
#include "serve/http/route_state.h"

namespace parvelin::serve {

// Largest max_completion_tokens a request may ask for, whatever the context.
inline constexpr uint64_t kMaxCompletionTokensCap = 65536;

HttpResponse healthz(const RouteState& state);
HttpResponse readyz(const RouteState& state);
HttpResponse readiness_error(const RouteState& state);
HttpResponse list_models(const RouteState& state, const HttpHeaders& headers);

// The model object of the list; `created` in whole seconds since the Unix epoch.
model::Json model_object(const RouteState& state, uint64_t context_size, int64_t created);

}  // namespace parvelin::serve

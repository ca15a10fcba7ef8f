// POST /v1/chat/completions: checks a request in a fixed order, queues it for the engine worker and
// answers with one completion body or hands it to the event stream.
#pragma once

#include <memory>

#include "serve/http/http_message.h"
#include "serve/http/http_router.h"
#include "serve/http/route_state.h"
#include "serve/worker/server_state.h"

namespace parvelin::serve {

HttpResponse chat_completions(const ServerState& state, const RouteState& routes,
                              const HttpRequest& request, ChatBody body);

// The router's chat slot bound to the shared server state.
ChatHandler make_chat_handler(std::shared_ptr<const ServerState> state);

// Seconds a client refused with 429 is asked to wait before it tries again.
inline constexpr int kQueueFullRetryAfterSeconds = 1;

// Sets `cancel` once the receiving end of `events` is gone or `client` (when given) has gone;
// `events` is a second sender that the watch holds until then.
void watch_client_disconnect(Sender<GenerationEvent> events, CancelFlag cancel,
                             std::shared_ptr<ClientWatch> client = nullptr);

}  // namespace parvelin::serve

// The four routes of the service, the optional CORS layer around them and the decoding of the
// chat route's body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "serve/api/chat_request.h"
#include "serve/api/error_body.h"
#include "serve/http/cors.h"
#include "serve/http/http_message.h"
#include "serve/http/route_state.h"

namespace parvelin::serve {

using ChatBody = Result<ChatCompletionRequest, BodyRejection>;
// Receives the decoding result whatever it is, so that it can check the key first.
using ChatHandler = std::function<HttpResponse(const HttpRequest&, ChatBody)>;

// The content type, then the length, then the JSON itself.
ChatBody decode_chat_body(const HttpRequest& request);

// What the headers alone hold against a chat body: its content type, then a declared length over
// the limit (body_too_large).
std::optional<BodyRejection> chat_body_head_rejection(const HttpRequest& request);

class HttpRouter {
 public:
  HttpRouter(std::shared_ptr<const RouteState> state, std::optional<CorsPolicy> cors,
             ChatHandler chat);

  // HEAD on a GET route answers as GET; the caller leaves the body out.
  HttpResponse handle(const HttpRequest& request) const;

  // The answer handle() would give `head` whatever its body, when its headers (path, method, API
  // key, content type) already refuse it; nothing when the answer may depend on the body. `head`
  // carries no body.
  std::optional<HttpResponse> refusal_by_headers(const HttpRequest& head) const;

  // `response` with the CORS headers an answer to `request` carries, for answers given outside
  // the routes.
  HttpResponse with_cors(const HttpRequest& request, HttpResponse response) const;

 private:
  HttpResponse route(const HttpRequest& request) const;
  std::optional<HttpResponse> route_refusal(const HttpRequest& request) const;

  std::shared_ptr<const RouteState> state_;
  std::optional<CorsPolicy> cors_;
  ChatHandler chat_;
};

// Fails only on an unusable CORS origin.
Expected<HttpRouter> build_router(std::shared_ptr<const RouteState> state,
                                  const std::vector<std::string>& cors_origins, ChatHandler chat);

}  // namespace parvelin::serve

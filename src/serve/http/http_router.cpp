/*
 * Matches a request against four fixed routes, refuses what its headers alone rule out, and hands
 * the chat route its decoded body. route_refusal is the one check shared by handle() and
 * refusal_by_headers(), so a refusal given before the body is read matches the one given after.
 * When a CORS policy exists, preflights are answered by it without routing and every other answer
 * gains its headers through with_cors. build_router turns the origin list into that policy or
 * fails.
 */
#include "serve/http/http_router.h"

#include "serve/api/status_routes.h"
#include "serve/http/http_auth.h"

namespace parvelin::serve {
namespace {

enum class RouteKind : uint8_t { kGet, kPost };

struct Route {
  std::string_view path;
  RouteKind kind;
  // The configured API key is required.
  bool keyed;
};

constexpr Route kRoutes[] = {
    {"/healthz", RouteKind::kGet, false},
    {"/readyz", RouteKind::kGet, false},
    {"/v1/models", RouteKind::kGet, true},
    {"/v1/chat/completions", RouteKind::kPost, true},
};

const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool method_fits(const Route& route, std::string_view method) {
  if (route.kind == RouteKind::kPost) return method == "POST";
  // GET routes also accept HEAD, while POST routes accept POST only, so HEAD on the chat route
  // gets 405.
  return method == "GET" || method == "HEAD";
}

HttpResponse method_not_allowed(const Route& route) {
  // The allow header lists what the route accepts, e.g. GET,HEAD for /v1/models.
  HttpResponse response{405, {}, {}, {}};
  response.headers.emplace_back("allow", route.kind == RouteKind::kPost ? "POST" : "GET,HEAD");
  return response;
}

}  // namespace

std::optional<BodyRejection> chat_body_head_rejection(const HttpRequest& request) {
  const auto content_type = find_header(request.headers, "content-type");
  // A missing content-type counts as a non-JSON one, and it is checked before the size, so an
  // oversized body of the wrong type is refused for its type.
  if (!content_type || !is_json_content_type(*content_type)) {
    return BodyRejection{BodyRejectionKind::kContentType, {}};
  }
  if (request.body_too_large) return BodyRejection{BodyRejectionKind::kTooLarge, {}};
  return std::nullopt;
}

ChatBody decode_chat_body(const HttpRequest& request) {
  if (auto rejection = chat_body_head_rejection(request)) return unexpected(std::move(*rejection));
  // A read failure is reported only after the header checks pass, so a mistyped, unreadable body
  // still gets the content-type rejection.
  if (request.body_error) {
    return unexpected(BodyRejection{BodyRejectionKind::kReadFailed, *request.body_error});
  }
  auto decoded = decode_chat_request(request.body);
  if (decoded) return std::move(*decoded);
  const RequestDecodeError& error = decoded.error();
  // Every decode error other than kSyntax maps to kData.
  const auto kind = error.kind == RequestDecodeErrorKind::kSyntax ? BodyRejectionKind::kSyntax
                                                                  : BodyRejectionKind::kData;
  return unexpected(BodyRejection{kind, error.description});
}

HttpRouter::HttpRouter(std::shared_ptr<const RouteState> state, std::optional<CorsPolicy> cors,
                       ChatHandler chat)
    : state_(std::move(state)), cors_(std::move(cors)), chat_(std::move(chat)) {}

HttpResponse HttpRouter::handle(const HttpRequest& request) const {
  if (cors_ && is_cors_preflight(request)) return cors_preflight_response(*cors_, request);
  return with_cors(request, route(request));
}

std::optional<HttpResponse> HttpRouter::refusal_by_headers(const HttpRequest& head) const {
  // A preflight is never refused here; handle() answers it by the CORS policy without routing.
  if (cors_ && is_cors_preflight(head)) return std::nullopt;
  auto refused = route_refusal(head);
  if (!refused) return std::nullopt;
  return with_cors(head, std::move(*refused));
}

HttpResponse HttpRouter::with_cors(const HttpRequest& request, HttpResponse response) const {
  if (cors_) add_cors_headers(*cors_, request, response);
  return response;
}

// The refusals that need nothing but the headers, in the order the routes report them: path,
// method, API key, then the chat body's content type and length. A request that reaches a handler
// has passed them all, so an answer given before its body is read is the one it would get after.
std::optional<HttpResponse> HttpRouter::route_refusal(const HttpRequest& request) const {
  const Route* route = find_route(request.path);
  if (!route) return HttpResponse{404, {}, {}, {}};
  if (!method_fits(*route, request.method)) return method_not_allowed(*route);
  // Only keyed routes consult the API key, and its refusal comes before any body check.
  if (route->keyed) {
    if (auto refused = check_api_key(state_->api_key, request.headers)) return refused;
  }
  // The chat route is the only POST route, so the body head checks apply to it alone.
  if (route->kind == RouteKind::kPost) {
    if (auto rejection = chat_body_head_rejection(request)) {
      return json_rejection_response(*rejection);
    }
  }
  return std::nullopt;
}

HttpResponse HttpRouter::route(const HttpRequest& request) const {
  if (auto refused = route_refusal(request)) return std::move(*refused);
  if (request.path == "/healthz") return healthz(*state_);
  if (request.path == "/readyz") return readyz(*state_);
  if (request.path == "/v1/models") return list_models(*state_, request.headers);
  // Past the refusals only the chat route remains, with content type and length already accepted,
  // so its handler gets either a request or a read, syntax or data rejection.
  return chat_(request, decode_chat_body(request));
}

Expected<HttpRouter> build_router(std::shared_ptr<const RouteState> state,
                                  const std::vector<std::string>& cors_origins, ChatHandler chat) {
  std::optional<CorsPolicy> cors;
  // An empty origin list means no CORS layer: handle() then treats no request as a preflight and
  // with_cors adds nothing.
  if (!cors_origins.empty()) {
    auto origins = parse_cors_origins(cors_origins);
    if (!origins) return unexpected(std::move(origins).error());
    cors = CorsPolicy{std::move(*origins)};
  }
  return HttpRouter(std::move(state), std::move(cors), std::move(chat));
}

}  // namespace parvelin::serve

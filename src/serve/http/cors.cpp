/*
 * Validates the configured CORS origins and builds the cross-origin headers of answers. Preflight
 * requests found by is_cors_preflight get cors_preflight_response; other answers pass through
 * add_cors_headers. Both look up the request's origin header by exact match in the policy list and
 * echo the stored string, and both always add vary.
 */
#include "serve/http/cors.h"

#include <algorithm>

#include "common/format.h"

namespace parvelin::serve {
namespace {

bool has_control_byte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // The tab is allowed; every other byte below 0x20, and DEL, counts as a control byte.
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

const std::string* allowed_origin(const CorsPolicy& policy, const HttpRequest& request) {
  const auto origin = find_header(request.headers, "origin");
  if (!origin) return nullptr;
  // The comparison is byte for byte and case-sensitive, so an origin differing only in letter case
  // is not allowed.
  const auto it = std::find(policy.origins.begin(), policy.origins.end(), *origin);
  return it == policy.origins.end() ? nullptr : &*it;
}

// Added whether or not the origin matched, so a shared cache keeps answers for different origins
// apart.
void add_vary(HttpResponse& response) {
  response.headers.emplace_back(
      "vary", "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace

Expected<std::vector<std::string>> parse_cors_origins(const std::vector<std::string>& origins) {
  for (const std::string& origin : origins) {
    if (origin == "*") return fail("wildcard CORS origins are not supported");
    if (has_control_byte(origin)) {
      return fail("invalid CORS origin " + debug_quote(origin) + ": failed to parse header value");
    }
  }
  return origins;
}

bool is_cors_preflight(const HttpRequest& request) {
  return request.method == "OPTIONS" &&
         find_header(request.headers, "access-control-request-method").has_value();
}

HttpResponse cors_preflight_response(const CorsPolicy& policy, const HttpRequest& request) {
  HttpResponse response;
  // A missing or unlisted origin gets no allow headers, only vary, and the browser then blocks the
  // request.
  if (const std::string* origin = allowed_origin(policy, request)) {
    response.headers.emplace_back("access-control-allow-origin", *origin);
    response.headers.emplace_back("access-control-allow-methods", "GET,POST");
    response.headers.emplace_back("access-control-allow-headers", "authorization,content-type");
  }
  add_vary(response);
  return response;
}

void add_cors_headers(const CorsPolicy& policy, const HttpRequest& request,
                      HttpResponse& response) {
  if (const std::string* origin = allowed_origin(policy, request)) {
    response.headers.emplace_back("access-control-allow-origin", *origin);
  }
  add_vary(response);
}

}  // namespace parvelin::serve

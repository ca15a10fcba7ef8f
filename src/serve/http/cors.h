// Cross-origin access for the exact origins given on the command line: GET and POST, with the
// request headers authorization and content-type, no credentials.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "serve/http/http_message.h"

namespace parvelin::serve {

// The origins unchanged, or the first one that cannot be one: "*" or a text with a control byte.
Expected<std::vector<std::string>> parse_cors_origins(const std::vector<std::string>& origins);

struct CorsPolicy {
  std::vector<std::string> origins;
};

// OPTIONS with an access-control-request-method header.
bool is_cors_preflight(const HttpRequest& request);

// The layer's own answer to a preflight request.
HttpResponse cors_preflight_response(const CorsPolicy& policy, const HttpRequest& request);

// Adds the response headers of a route's answer to a request from an allowed origin.
void add_cors_headers(const CorsPolicy& policy, const HttpRequest& request, HttpResponse& response);

}  // namespace parvelin::serve

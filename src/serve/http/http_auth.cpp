/*
 * Decides whether a request carries the configured API key. check_api_key pulls the token out of
 * the authorization header with bearer_token, compares it with keys_match, and on a mismatch
 * answers 401 with a www-authenticate challenge.
 */
#include "serve/http/http_auth.h"

#include <algorithm>
#include <cstdint>

#include "serve/api/error_body.h"

namespace parvelin::serve {
namespace {

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// An ASCII case-insensitive comparison, so "Bearer", "bearer" and "BEARER" all pass.
bool is_bearer_scheme(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBearer[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view bearer_token(std::string_view authorization) {
  if (!is_header_text(authorization)) return {};
  // Splits at the first space only: "Bearer  abc" yields the token " abc", whose leading space
  // then fails the key comparison.
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos || !is_bearer_scheme(authorization.substr(0, space)))
    return {};
  return authorization.substr(space + 1);
}

bool keys_match(std::string_view token, std::string_view key) {
  // Volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile uint64_t diff = static_cast<uint64_t>(token.size() ^ key.size());
  const size_t longest = std::max(token.size(), key.size());
  // Runs to the longer length, padding the shorter text with zeros, so the time depends on
  // lengths, not on contents.
  for (size_t i = 0; i < longest; ++i) {
    const auto a = i < token.size() ? static_cast<unsigned char>(token[i]) : 0u;
    const auto b = i < key.size() ? static_cast<unsigned char>(key[i]) : 0u;
    diff = diff | static_cast<uint64_t>(a ^ b);
  }
  return diff == 0;
}

std::optional<HttpResponse> check_api_key(const std::optional<std::string>& api_key,
                                          const HttpHeaders& headers) {
  // With no key configured every request passes.
  if (!api_key) return std::nullopt;
  const auto authorization = find_header(headers, "authorization");
  // A missing header gives the same empty token as a malformed one, hence the same 401.
  const std::string_view token = authorization ? bearer_token(*authorization) : std::string_view{};
  if (keys_match(token, *api_key)) return std::nullopt;
  HttpResponse response = error_response(401, "invalid or missing API key", "invalid_api_key");
  response.headers.emplace_back("www-authenticate", "Bearer realm=\"parvelin\"");
  return response;
}

}  // namespace parvelin::serve

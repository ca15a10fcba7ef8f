// The bearer-key check of the API routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serve/http/http_message.h"

namespace parvelin::serve {

// The token of an "authorization" value of the form "<bearer in any case> <token>"; empty when
// the value has another form or holds a byte outside 0x20-0x7E other than the tab.
std::string_view bearer_token(std::string_view authorization);

// Equality whose running time does not depend on where the texts first differ.
bool keys_match(std::string_view token, std::string_view key);

// Nothing when no key is configured or the request carries it; otherwise the 401 answer.
std::optional<HttpResponse> check_api_key(const std::optional<std::string>& api_key,
                                          const HttpHeaders& headers);

}  // namespace parvelin::serve

// The one JSON error object of every error the service answers itself, and the mapping of body
// decoding failures onto it.
#pragma once

#include <string>
#include <string_view>

#include "model/json_text.h"
#include "serve/http/http_message.h"

namespace parvelin::serve {

// Largest request body read, in bytes.
inline constexpr std::size_t kRequestBodyLimit = 2 * 1024 * 1024;

// {"error":{"code":..,"message":..,"type":"server_error"}}, compact, content type JSON.
HttpResponse error_response(unsigned status, std::string_view message, std::string_view code);

// Compact JSON with the given status.
HttpResponse json_response(unsigned status, const model::Json& body);

enum class BodyRejectionKind : uint8_t {
  kSyntax,       // not JSON
  kData,         // JSON of the wrong shape
  kContentType,  // missing or not a JSON media type
  kTooLarge,     // over kRequestBodyLimit
  kReadFailed,   // the body could not be read
};

struct BodyRejection {
  BodyRejectionKind kind;
  // The reader's description, where the kind has one.
  std::string description;
};

HttpResponse json_rejection_response(const BodyRejection& rejection);

// application/json, or any application subtype with the "+json" suffix; parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace parvelin::serve

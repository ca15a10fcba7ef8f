#include "serve/api/error_body.h"

#include <algorithm>
#include <cctype>

namespace parvelin::serve {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

HttpResponse json_response(unsigned status, const model::Json& body) {
  return HttpResponse{status, {{"content-type", "application/json"}}, model::compact_json(body), {}};
}

HttpResponse error_response(unsigned status, std::string_view message, std::string_view code) {
  model::Json error = model::Json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  error["type"] = "server_error";
  return json_response(status, model::Json{{"error", std::move(error)}});
}

HttpResponse json_rejection_response(const BodyRejection& rejection) {
  switch (rejection.kind) {
    case BodyRejectionKind::kSyntax:
      return error_response(400,
                            "Failed to parse the request body as JSON: " + rejection.description,
                            "invalid_json");
    case BodyRejectionKind::kData:
      return error_response(
          400, "Failed to deserialize the JSON body into the target type: " + rejection.description,
          "invalid_request");
    case BodyRejectionKind::kContentType:
      return error_response(415, "Expected request with `Content-Type: application/json`",
                            "invalid_request");
    case BodyRejectionKind::kTooLarge:
      return error_response(413, "Failed to buffer the request body: length limit exceeded",
                            "request_too_large");
    case BodyRejectionKind::kReadFailed:
      break;
  }
  return error_response(400, "Failed to buffer the request body: " + rejection.description,
                        "invalid_request");
}

bool is_json_content_type(std::string_view value) {
  const std::string media = ascii_lower(trim_blanks(value.substr(0, value.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (subtype == "json") return true;
  const auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && plus > 0 && subtype.substr(plus + 1) == "json";
}

}  // namespace parvelin::serve

#include "serve/http/request_reader.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "serve/api/error_body.h"
#include "serve/http/request_head.h"

namespace parvelin::serve {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The request line and header fields, without the body.
HttpRequest request_head(const http::request_header<>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.path = target_path(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// Bytes the parser could not take although they reach the bound: either one chunk-size line
// still without its end, or the last chunk whose trailer section has not ended. A held chunk
// line begins with the end of the chunk before it.
bool holds_trailer_section(std::string_view held) {
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  return held.find("\r\n") != std::string_view::npos;
}

}  // namespace

RequestReader::RequestReader(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : max_header_bytes_(max_header_bytes) {
  parser_.header_limit(static_cast<std::uint32_t>(max_header_bytes));
  parser_.body_limit(max_body_bytes);
}

RequestReader::Step RequestReader::read(beast::flat_buffer& input) {
  // The parser throws where its message cannot hold what arrived (a field value past 64 KiB);
  // that is the client's fault and ends its request, never the server.
  try {
    return head_ ? read_body(input) : read_head(input);
  } catch (const std::bad_alloc&) {
    return refuse(error_response(500, "internal server error", "internal_error"));
  } catch (const std::exception& error) {
    if (!head_) return refuse(malformed_head_response(error.what()));
    return refuse(error_response(400, std::string("Invalid request body: ") + error.what(),
                                 "invalid_request"));
  } catch (...) {
    return refuse(error_response(500, "internal server error", "internal_error"));
  }
}

RequestReader::Step RequestReader::read_head(beast::flat_buffer& input) {
  beast::error_code parsed;
  while (input.size() > 0 && !parser_.is_header_done()) {
    const std::size_t used = parser_.put(input.data(), parsed);
    input.consume(used);
    if (parsed == http::error::need_more) parsed = {};
    if (parsed || used == 0) break;
  }
  if (parsed == http::error::header_limit) {
    return refuse(error_response(
        431, "Request line and headers exceed " + std::to_string(max_header_bytes_) + " bytes",
        "headers_too_large"));
  }
  // A declared length over the limit stops the parser just before it counts the headers done,
  // but they are all there: the framing they declare is judged before the length's 413.
  const bool body_too_large = parsed == http::error::body_limit;
  if (parsed && !body_too_large) return refuse(malformed_head_response(parsed.message()));
  if (!parser_.is_header_done() && !body_too_large) return Step::kNeedMore;
  keep_head();
  // Framing the headers make ambiguous (RFC 9112 6.3) or a Host field or target the request
  // misuses is refused before any route looks at the request; the bytes behind it are never
  // parsed, so they cannot pass for a request of their own.
  if (const auto fault = head_fault(parser_.get(), parser_.chunked())) {
    return refuse(malformed_head_response(*fault));
  }
  if (body_too_large) return Step::kBodyTooLarge;
  return parser_.is_done() ? Step::kComplete : Step::kHeadRead;
}

// The body is offered to the parser at most one header limit at a time: a chunk-size line, or
// the last chunk with its trailer, that does not end within that many bytes is refused, so a
// client cannot make the connection hold any amount of input the parser has not taken.
RequestReader::Step RequestReader::read_body(beast::flat_buffer& input) {
  beast::error_code parsed;
  while (input.size() > 0 && !parser_.is_done()) {
    const std::size_t offered = std::min(input.size(), max_header_bytes_);
    const std::size_t used = parser_.put(boost::asio::buffer(input.data().data(), offered), parsed);
    input.consume(used);
    if (parsed == http::error::need_more) {
      parsed = {};
      if (used > 0) continue;
      if (offered < max_header_bytes_) return Step::kNeedMore;
      const std::string_view held(static_cast<const char*>(input.data().data()), offered);
      const std::string limit = std::to_string(max_header_bytes_);
      if (holds_trailer_section(held)) {
        return refuse(error_response(431, "Request trailer fields exceed " + limit + " bytes",
                                     "headers_too_large"));
      }
      return refuse(
          error_response(400, "Chunk size line exceeds " + limit + " bytes", "invalid_request"));
    }
    if (parsed || used == 0) break;
  }
  if (parsed == http::error::body_limit) return Step::kBodyTooLarge;
  if (parsed) {
    return refuse(
        error_response(400, "Invalid request body: " + parsed.message(), "invalid_request"));
  }
  return parser_.is_done() ? Step::kComplete : Step::kNeedMore;
}

// What the head says is kept as it stood when it ended: trailer fields the parser takes in later
// never change the request's fields, its framing or its connection.
void RequestReader::keep_head() {
  const auto& message = parser_.get();
  head_ = request_head(message);
  version_ = message.version();
  keep_alive_ = keeps_alive(message);
  expects_continue_ =
      version_ >= 11 && beast::iequals(message[http::field::expect], "100-continue");
}

HttpRequest RequestReader::take_request() {
  HttpRequest request = std::move(*head_);
  request.body = std::move(parser_.get().body());
  head_.reset();
  return request;
}

RequestReader::Step RequestReader::refuse(HttpResponse response) {
  refusal_.response = std::move(response);
  refusal_.head_read = head_.has_value();
  return Step::kRefused;
}

}  // namespace parvelin::serve

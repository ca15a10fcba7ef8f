// Reads the requests of one connection from its input bytes, knowing no socket, so that the
// server and the fuzz target over it read requests alike: the parser with the server's limits,
// the head's checks, the body within its limit, and whether the connection may carry a request
// after this one (RFC 9112 9.3, 9.6 and 6.1).
//
// Everything held for want of its end is bounded by the header limit: the head, a chunk-size
// line with its extensions, and the last chunk with its trailer section. Trailer fields never
// join the request's fields: the head alone authenticates, routes and frames a request, however
// TCP splits its bytes.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>

#include "serve/http/http_message.h"

namespace parvelin::serve {

// Why a request is refused before any route sees it; its connection closes after the answer.
struct ReadRefusal {
  HttpResponse response;
  // The head was read whole: the answer may carry the CORS headers of its origin.
  bool head_read = false;
};

class RequestReader {
 public:
  enum class Step {
    kNeedMore,      // more input is needed
    kHeadRead,      // the head is read and may be served; its body follows
    kComplete,      // the request arrived whole
    kBodyTooLarge,  // the body is longer than the limit; the head is read
    kRefused,       // see refusal()
  };

  RequestReader(std::size_t max_header_bytes, std::size_t max_body_bytes);

  // Takes what it can of `input` (consuming it) and says where the request stands. After
  // kHeadRead, call again to read on; after any other step but kNeedMore this request is over.
  // Never throws for what the input holds.
  Step read(boost::beast::flat_buffer& input);

  bool head_done() const { return head_.has_value(); }
  // Once the head is read: the request line and header fields, without a body.
  const HttpRequest& head() const { return *head_; }
  // Once the head is read: the request with what has arrived of its body.
  HttpRequest take_request();
  const ReadRefusal& refusal() const { return refusal_; }

  // Once the head is read.
  // The connection may carry another request after this one's answer.
  bool keep_alive() const { return keep_alive_; }
  // The client waits for "100 Continue" before sending its body.
  bool expects_continue() const { return expects_continue_; }
  // The answer may use the chunked coding (an HTTP/1.1 client).
  bool takes_chunked() const { return version_ >= 11; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  Step read_head(boost::beast::flat_buffer& input);
  Step read_body(boost::beast::flat_buffer& input);
  void keep_head();
  Step refuse(HttpResponse response);

  std::size_t max_header_bytes_;
  Parser parser_;
  std::optional<HttpRequest> head_;
  ReadRefusal refusal_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool expects_continue_ = false;
};

}  // namespace parvelin::serve

// What RFC 9112 asks of a request's line and headers before any route sees them: the path its
// target names, the heads that cannot be framed or served, which are refused with 400, and
// whether the connection goes on after the request.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "serve/http/http_message.h"

namespace parvelin::serve {

// The path of an origin-form target ("/v1/models?x") or of an absolute-form one
// ("http://127.0.0.1:8099/v1/models?x"), without the query; an absolute form without a path
// names "/".
std::string target_path(std::string_view target);

// What makes a head the parser accepted unservable, worded like the parser's own refusals
// ("bad Host"); nothing when it may be served. `chunked`: the parser frames the body by the
// chunked coding.
std::optional<std::string_view> head_fault(const boost::beast::http::request_header<>& head,
                                           bool chunked);

// Whether the connection may carry another request after this one's answer.
bool keeps_alive(const boost::beast::http::request_header<>& head);

// The answer to a request whose line or headers are refused for `fault`.
HttpResponse malformed_head_response(std::string_view fault);

}  // namespace parvelin::serve

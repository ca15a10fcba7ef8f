#include "serve/http/request_head.h"

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <iterator>

#include "serve/api/error_body.h"

namespace parvelin::serve {
namespace {

namespace http = boost::beast::http;

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 unreserved characters and sub-delimiters.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// RFC 3986 scheme ":" "//": where the authority of an absolute-form target begins, or 0.
size_t authority_start(std::string_view target) {
  const size_t colon = target.find("://");
  if (colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(target[0]))) {
    return 0;
  }
  const std::string_view scheme = target.substr(0, colon);
  const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  return valid ? colon + 3 : 0;
}

// RFC 3986 reg-name, which IPv4 addresses fit as well: name characters and %-escapes.
bool is_reg_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      if (!is_name_char(name[i])) return false;
      continue;
    }
    if (i + 2 >= name.size() || !is_hex_digit(name[i + 1]) || !is_hex_digit(name[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

// RFC 9112 3.2: uri-host [":" port], the host a reg-name or an IP literal in brackets.
bool is_host_value(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view literal = value.substr(1, close - 1);
    if (!std::all_of(literal.begin(), literal.end(),
                     [](char c) { return is_name_char(c) || c == ':'; })) {
      return false;
    }
    port = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    if (!is_reg_name(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon);
  }
  return port.empty() ||
         (port.front() == ':' && std::all_of(port.begin() + 1, port.end(), is_digit));
}

// RFC 9112 3.2: one Host field, required from HTTP/1.1 on.
std::optional<std::string_view> host_fault(const http::request_header<>& head) {
  const auto [first, last] = head.equal_range(http::field::host);
  const auto count = std::distance(first, last);
  if (count == 0) {
    if (head.version() < 11) return std::nullopt;
    return "missing Host";
  }
  if (count > 1) return "multiple Host";
  if (!is_host_value(first->value())) return "bad Host";
  return std::nullopt;
}

// RFC 9110 4.2: the authority of an absolute-form target names a host (an "http" URI never
// names an empty one), without userinfo, and the target has no fragment. The host is checked as
// the Host field is, so a target cannot name what its Host field could not.
std::optional<std::string_view> target_fault(std::string_view target) {
  const size_t start = authority_start(target);
  if (start == 0) return std::nullopt;
  if (target.find('#') != std::string_view::npos) return "bad request target";
  const std::string_view rest = target.substr(start);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.empty() || authority.starts_with(':') || !is_host_value(authority)) {
    return "bad request target";
  }
  return std::nullopt;
}

}  // namespace

std::string target_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (const size_t start = authority_start(path); start > 0) {
    const size_t slash = path.find('/', start);
    path = slash == std::string_view::npos ? "/" : path.substr(slash);
  }
  return std::string(path);
}

// A last coding other than chunked leaves the body's end unknown (RFC 9112 6.3), whether or not
// the coding is one this server knows, so it is always 400, never the 501 of an unknown coding:
// answering it otherwise would let a proxy in front and this server disagree on where the next
// request begins.
std::optional<std::string_view> head_fault(const http::request_header<>& head, bool chunked) {
  if (head.count(http::field::transfer_encoding) > 0 && !chunked) {
    return "Transfer-Encoding does not end with chunked";
  }
  if (auto fault = target_fault(head.target())) return fault;
  return host_fault(head);
}

// RFC 9110 7.6.1: every Connection line is one list. RFC 9112 6.1: an HTTP/1.0 request with
// Transfer-Encoding is framed as a 1.0 hop in front of this server would not frame it, so nothing
// after it is read.
bool keeps_alive(const http::request_header<>& head) {
  bool close = false;
  bool keep_alive = false;
  const auto [first, last] = head.equal_range(http::field::connection);
  for (auto field = first; field != last; ++field) {
    for (const auto& token : http::token_list{field->value()}) {
      close = close || boost::beast::iequals(token, "close");
      keep_alive = keep_alive || boost::beast::iequals(token, "keep-alive");
    }
  }
  if (close) return false;
  if (head.version() >= 11) return true;
  return keep_alive && head.count(http::field::transfer_encoding) == 0;
}

HttpResponse malformed_head_response(std::string_view fault) {
  return error_response(400, "Invalid request line or headers: " + std::string(fault),
                        "invalid_request");
}

}  // namespace parvelin::serve

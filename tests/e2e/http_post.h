// One HTTP/1.1 POST to a server on 127.0.0.1, read until the server closes the connection. The
// emulated device makes a few tokens take seconds, so the wait is long but bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace parvelin::testing {

struct HttpAnswer {
  unsigned status = 0;  // 0: no answer
  std::string body;     // raw body (chunked transfer coding left in place)
};

HttpAnswer http_post(uint16_t port, const std::string& target, const std::string& json,
                     std::chrono::seconds limit);

}  // namespace parvelin::testing

// What one connection may cost the server: how long it may take to send a request, how large the
// request line and headers may be, how long a kept-alive connection may sit idle, how long one
// write may stall, and how many connections are open at once.
#pragma once

#include <chrono>
#include <cstddef>

namespace parvelin::serve {

// Request line plus header fields; more is answered with 431.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// From the connection's first byte (or its accept) to the end of the headers; then 408.
inline constexpr std::chrono::milliseconds kHeaderReadTimeout{10'000};
// From the end of the headers to the end of the body; then 408.
inline constexpr std::chrono::milliseconds kBodyReadTimeout{30'000};
// A kept-alive connection without a new request is closed after this long.
inline constexpr std::chrono::milliseconds kIdleKeepAliveTimeout{60'000};
// One write to a client that does not read closes the connection after this long.
inline constexpr std::chrono::milliseconds kWriteStallTimeout{30'000};
// After the last answer, input the client still sends is read and dropped this long before the
// socket closes, so that the answer is not destroyed by a reset.
inline constexpr std::chrono::milliseconds kLingerTimeout{2'000};
// Connections open at once; further ones wait in the listen backlog until one closes.
inline constexpr std::size_t kMaxOpenConnections = 1024;

struct HttpLimits {
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::chrono::milliseconds header_timeout = kHeaderReadTimeout;
  std::chrono::milliseconds body_timeout = kBodyReadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleKeepAliveTimeout;
  std::chrono::milliseconds write_timeout = kWriteStallTimeout;
  std::chrono::milliseconds linger_timeout = kLingerTimeout;
  std::size_t max_connections = kMaxOpenConnections;
};

}  // namespace parvelin::serve

// One-write exchanges with the server for the framing tests: a request's bytes sent at once on a
// raw socket, the answer read until the server closes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "server/raw_connection.h"

namespace parvelin::testing {

// `body` as one chunk and the last chunk.
inline std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

// How many answers `received` holds.
inline size_t answer_count(const std::string& received) {
  size_t count = 0;
  for (size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

// Sends `request` in one write and reads until the server closes.
inline std::string exchange(uint16_t port, const std::string& request, bool* closed) {
  RawConnection client(port);
  EXPECT_TRUE(client.write_all(request));
  std::string received = client.read_to_end();
  *closed = client.peer_closed();
  return received;
}

}  // namespace parvelin::testing

// libFuzzer target over a connection's request reading: the bytes a client sends, split into the
// reads the server would make, go through the reader the server uses, request after request as
// the connection's framing allows. No input may throw, make the reader hold more than the header
// limit of input it has not taken, or let a field that arrived after the head join the request.
//
// The input is the bytes sent, after two bytes of its own: the first picks where the reads end,
// the second is a marker byte; the marker followed by n and c stands for (n + 1) KiB of c, so that
// short inputs can reach the limits (a field longer than 64 KiB, a chunk extension of a MiB).
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "serve/api/error_body.h"
#include "serve/http/http_limits.h"
#include "serve/http/request_reader.h"

namespace {

using parvelin::serve::RequestReader;

constexpr std::size_t kMaxExpanded = 512 * 1024;
// As much as the server asks of the socket in one read.
constexpr std::size_t kLargestRead = 16 * 1024;

std::string expand(const uint8_t* data, std::size_t size, uint8_t marker) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != marker || i + 2 >= size) {
      bytes.push_back(static_cast<char>(data[i]));
      continue;
    }
    const std::size_t count = (static_cast<std::size_t>(data[i + 1]) + 1) * 1024;
    if (bytes.size() + count > kMaxExpanded) break;
    bytes.append(count, static_cast<char>(data[i + 2]));
    i += 2;
  }
  return bytes;
}

// Read sizes from 1 byte to the largest read, in a pattern the seed picks.
struct Reads {
  uint32_t state;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    const uint32_t pick = state >> 16;
    return pick % 4 == 0 ? 1 + pick % 7 : 1 + pick % kLargestRead;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t header_limit = parvelin::serve::kMaxHeaderBytes;
  const std::string sent = expand(data + 2, size - 2, data[1]);
  Reads reads{data[0]};
  boost::beast::flat_buffer input;
  std::optional<RequestReader> reader;
  reader.emplace(header_limit, parvelin::serve::kRequestBodyLimit);
  // The head's field count, once a head with a body to follow has been read.
  std::optional<std::size_t> head_fields;
  std::size_t at = 0;
  while (at < sent.size()) {
    const std::size_t n = std::min(reads.next(), sent.size() - at);
    auto space = input.prepare(n);
    std::memcpy(space.data(), sent.data() + at, n);
    input.commit(n);
    at += n;
    for (;;) {
      const RequestReader::Step step = reader->read(input);
      if (step == RequestReader::Step::kNeedMore) {
        if (input.size() > header_limit) __builtin_trap();
        break;
      }
      if (step == RequestReader::Step::kHeadRead) {
        head_fields = reader->head().headers.size();
        continue;
      }
      if (step != RequestReader::Step::kComplete) return 0;  // answered, then the connection ends
      const bool keep_alive = reader->keep_alive();
      const auto request = reader->take_request();
      if (head_fields && request.headers.size() != *head_fields) __builtin_trap();
      if (!keep_alive) return 0;
      head_fields.reset();
      reader.emplace(header_limit, parvelin::serve::kRequestBodyLimit);
    }
  }
  return 0;
}

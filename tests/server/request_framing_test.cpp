// How the server program frames requests on a connection (RFC 9112): a request whose body length
// is ambiguous or invalid, or whose head is malformed, is answered once and its connection closed,
// so bytes behind it are never taken as a request of their own; an absolute-form target routes by
// its path; the framings that hold are served as before. Each case is one write on a raw socket,
// read until the server closes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/raw_connection.h"
#include "server/server_run.h"

namespace parvelin::testing {
namespace {

const std::string kOrigin = "Origin: http://app.test\r\n";
const std::string kCorsAnswer = "\r\naccess-control-allow-origin: http://app.test\r\n";
// What a proxy that framed the request otherwise would pass on as the next request.
const std::string kSmuggled = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class RequestFraming : public ServerRun {};

std::string content_length(size_t length) {
  return "Content-Length: " + std::to_string(length) + "\r\n";
}

// `body` as one chunk and the last chunk.
std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

// A chat completion with the given framing header lines and body bytes.
std::string chat(const std::string& framing, const std::string& body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kOrigin +
         "Content-Type: application/json\r\n" + framing + "\r\n" + body;
}

size_t answer_count(const std::string& received) {
  size_t count = 0;
  for (size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

// Sends `request` in one write and reads until the server closes.
std::string exchange(uint16_t port, const std::string& request, bool* closed) {
  RawConnection client(port);
  EXPECT_TRUE(client.write_all(request));
  std::string received = client.read_to_end();
  *closed = client.peer_closed();
  return received;
}

TEST_F(RequestFraming, MalformedOrAmbiguousHeadsAreAnswered400OnceAndClosed) {
  auto server = start_ready({"--cors-origin", "http://app.test"});
  const std::string body = chat_body(false, 1);
  const std::string length = content_length(body.size());
  const struct {
    const char* name;
    std::string request;
    // The head was read whole, so the answer carries the CORS headers of the request's origin.
    bool cors;
  } cases[] = {
      {"coding gzip with a length", chat("Transfer-Encoding: gzip\r\n" + length, body), true},
      {"coding identity with a length", chat("Transfer-Encoding: identity\r\n" + length, body),
       true},
      {"coding xchunked with a length", chat("Transfer-Encoding: xchunked\r\n" + length, body),
       true},
      {"coding gzip without a length", chat("Transfer-Encoding: gzip\r\n", body), true},
      {"chunked before another coding", chat("Transfer-Encoding: chunked, gzip\r\n", body), true},
      {"length before a coding", chat(length + "Transfer-Encoding: gzip\r\n", body), false},
      {"chunked with a length",
       chat("Transfer-Encoding: chunked\r\n" + content_length(chunked(body).size()), chunked(body)),
       false},
      {"length before chunked",
       chat(content_length(chunked(body).size()) + "Transfer-Encoding: chunked\r\n", chunked(body)),
       false},
      {"length -1", chat("Content-Length: -1\r\n", body), false},
      {"length abc", chat("Content-Length: abc\r\n", body), false},
      {"length +N", chat("Content-Length: +" + std::to_string(body.size()) + "\r\n", body), false},
      {"length 10^22", chat("Content-Length: 10000000000000000000000\r\n", body), false},
      {"two different lengths", chat(length + content_length(body.size() + 1), body), false},
      {"space before the colon",
       chat("Content-Length : " + std::to_string(body.size()) + "\r\n", body), false},
      {"header line without a colon",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon\r\n\r\n", false},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n" + kOrigin + "\r\n", true},
      {"two Host fields",
       "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.2\r\n" + kOrigin + "\r\n", true},
      {"Host with a path", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1/v1\r\n" + kOrigin + "\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string answer = exchange(port_, c.request + kSmuggled, &closed);
    EXPECT_TRUE(closed) << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_EQ(answer_count(answer), 1u) << answer;
    EXPECT_NE(answer.find(R"({"error":{"code":"invalid_request","message":")"), std::string::npos)
        << answer;
    EXPECT_EQ(answer.find(kCorsAnswer) != std::string::npos, c.cors) << answer;
  }
}

TEST_F(RequestFraming, AbsoluteFormTargetGetsWhatItsOriginFormGets) {
  auto server = start_ready();
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  const struct {
    std::string absolute;
    const char* origin;
  } cases[] = {
      {"http://" + authority + "/healthz", "/healthz"},
      {"HTTP://" + authority + "/readyz?probe=1", "/readyz?probe=1"},
      {"http://" + authority, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.absolute);
    const std::string rest = " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    bool closed = false;
    const std::string expected = exchange(port_, "GET " + std::string(c.origin) + rest, &closed);
    ASSERT_TRUE(expected.starts_with("HTTP/1.1 ")) << expected;
    EXPECT_EQ(exchange(port_, "GET " + c.absolute + rest, &closed), expected);
  }
}

TEST_F(RequestFraming, ChunkedBodiesPipelinedRequestsAndHttp10WithoutHostAreServedAsBefore) {
  auto server = start_ready();
  const std::string body = chat_body(false, 1);
  bool closed = false;
  const std::string answers =
      exchange(port_,
               chat("Transfer-Encoding: chunked\r\n", chunked(body)) +
                   "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
               &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer_count(answers), 2u) << answers;
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK\r\n")) << answers;
  const size_t completion = answers.find(R"("finish_reason":"length")");
  const size_t health = answers.find(R"({"phase":"ready","status":"ok"})");
  EXPECT_NE(completion, std::string::npos) << answers;
  EXPECT_NE(health, std::string::npos) << answers;
  EXPECT_LT(completion, health) << answers;

  const std::string old = exchange(port_, "GET /healthz HTTP/1.0\r\n\r\n", &closed);
  EXPECT_TRUE(old.starts_with("HTTP/1.1 200 OK\r\n")) << old;
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace parvelin::testing

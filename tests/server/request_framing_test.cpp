// How the server program frames requests on a connection (RFC 9112): a request whose body length
// is ambiguous or invalid, or whose head or target is malformed, is answered once and its
// connection closed, so bytes behind it are never taken as a request of their own; a valid
// absolute-form target routes by its path; the framings that hold are served as before. Each case
// is one write on a raw socket, read until the server closes.
#include <gtest/gtest.h>

#include <string>

#include "server/raw_exchange.h"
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

// A chat completion with the given framing header lines and body bytes.
std::string chat(const std::string& framing, const std::string& body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kOrigin +
         "Content-Type: application/json\r\n" + framing + "\r\n" + body;
}

// A GET of an absolute-form `target` from the allowed origin.
std::string absolute(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + kOrigin + "\r\n";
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
      // Absolute-form targets the URI grammar refuses, their host checked as the Host field's.
      {"target with a fragment", absolute("http://x#/v1/models"), true},
      {"target with an empty host", absolute("http:///v1/models"), true},
      {"target with an empty host and a port", absolute("http://:80/v1/models"), true},
      {"target port not digits", absolute("http://x:abc/v1/models"), true},
      {"target bracket left open", absolute("http://[zz/v1/models"), true},
      {"target with a bad escape", absolute("http://x%/v1/models"), true},
      {"target with userinfo", absolute("http://u:p@x/v1/models"), true},
      {"target with a user", absolute("http://u@x/v1/models"), true},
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

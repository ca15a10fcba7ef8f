// What follows a request's head, against the server program, as a hostile client sends it: chunk
// lines and trailer sections that never end within the header limit are refused before they have
// arrived and without growing the server; trailer fields never act as header fields; an HTTP/1.0
// request with a transfer coding or a close in any Connection line ends its connection, and an
// HTTP/1.0 client gets its event stream without the chunked coding.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "serve/http/http_limits.h"
#include "server/raw_exchange.h"
#include "server/server_run.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kJson = "Content-Type: application/json\r\n";
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
const std::string kHealth = "GET /healthz HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n";

class RequestBody : public ServerRun {};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A chunked chat completion with `head_lines` in its head and `trailer` (field lines) after its
// last chunk.
std::string chunked_chat(const std::string& head_lines, const std::string& trailer) {
  const std::string body = chat_body(false, 1);
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return "POST /v1/chat/completions HTTP/1.1\r\n" + head_lines + kChunked + "\r\n" + size + body +
         "\r\n0\r\n" + trailer + "\r\n";
}

TEST_F(RequestBody, TrailerFieldsTooLongForAFieldAreRefusedAndTheServerGoesOn) {
  auto server = start_ready({"--cors-origin", "http://app.test"});
  const std::string long_value = "0\r\nX: " + std::string(65'534, 'a') + "\r\n\r\n";
  const std::string long_name = "0\r\n" + std::string(70'000, 'a') + ": 1\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"long value", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + kChunked + "\r\n" + long_value},
      {"long name", "GET /readyz HTTP/1.1\r\nHost: x\r\n" + kChunked + "\r\n" + long_name},
      {"preflight with a long value",
       "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: x\r\nOrigin: http://app.test\r\n"
       "Access-Control-Request-Method: POST\r\n" +
           kChunked + "\r\n" + long_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string answer = exchange(port_, c.request + kHealth, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << status_line(answer);
    EXPECT_EQ(answer_count(answer), 1u) << answer;
    EXPECT_TRUE(closed);
  }
  bool closed = false;
  const std::string health = exchange(port_, kHealth, &closed);
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
}

// Sends `head` and then `rest` piece by piece, looking for an answer after each piece. Returns the
// answer; `*sent_all` tells whether the whole of `rest` went out before it arrived.
std::string send_until_answered(uint16_t port, const std::string& head, const std::string& rest,
                                bool* sent_all) {
  constexpr size_t kPiece = 16 * 1024;
  RawConnection client(port);
  EXPECT_TRUE(client.write_all(head));
  *sent_all = false;
  for (size_t at = 0;; at += kPiece) {
    pollfd answer{client.fd(), POLLIN, 0};
    if (poll(&answer, 1, at == 0 ? 0 : 5) > 0) break;
    if (at >= rest.size()) {
      *sent_all = true;
      break;
    }
    if (!client.write_all(std::string_view(rest).substr(at, kPiece))) break;
  }
  // Once answered, the client stops sending, so that the server closes without waiting out its
  // linger time.
  EXPECT_TRUE(client.read_until("}}"));
  ::shutdown(client.fd(), SHUT_WR);
  client.read_to_end();
  EXPECT_TRUE(client.peer_closed());
  return client.received();
}

TEST_F(RequestBody, UnendedChunkLinesAndTrailersAreRefusedBeforeTheyArriveWhole) {
  auto server = start_ready();
  constexpr size_t kMiB = 1024 * 1024;
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\n" + kHost + kJson + kChunked + "\r\n";
  std::string many_fields;
  while (many_fields.size() < 2 * serve::kMaxHeaderBytes) many_fields += "A: 1\r\n";
  const struct {
    const char* name;
    std::string rest;
    const char* status;
  } cases[] = {
      {"a MiB of chunk extension", "1;a=" + std::string(kMiB, 'b') + "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a MiB of zeros in a chunk size", std::string(kMiB, '0') + "1\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a trailer section past the header limit", "0\r\n" + many_fields + "\r\n", "HTTP/1.1 431 "},
  };
  // The first of each warms the server up: what it keeps from then on is its baseline.
  for (const auto& c : cases) {
    bool sent_all = false;
    send_until_answered(port_, head, c.rest, &sent_all);
  }
  std::this_thread::sleep_for(200ms);
  const uint64_t before_kib = server->peak_rss_kib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      bool sent_all = true;
      const std::string answer = send_until_answered(port_, head, c.rest, &sent_all);
      EXPECT_TRUE(answer.starts_with(c.status)) << status_line(answer);
      EXPECT_EQ(answer_count(answer), 1u);
      EXPECT_FALSE(sent_all) << "answered only once all of it had been sent";
    }
  }
  const uint64_t after_kib = server->peak_rss_kib();
  std::printf("peak resident memory: %llu KiB before, %llu KiB after ten of each\n",
              static_cast<unsigned long long>(before_kib),
              static_cast<unsigned long long>(after_kib));
  EXPECT_LT(after_kib, before_kib + 16 * 1024);
}

TEST_F(RequestBody, TrailerFieldsChangeNothingOfTheirRequest) {
  auto server = start_ready({"--api-key", "k1"});
  const std::string key = "Authorization: Bearer k1\r\n";
  const struct {
    const char* name;
    std::string head_lines;
    std::string trailer;
    // What the request gets without the trailer field, and how many answers with the request
    // behind it (a request that arrived whole and was answered by its route keeps its
    // connection).
    const char* status;
    size_t answers;
  } cases[] = {
      {"a key only in the trailer", kHost + kJson, key, "HTTP/1.1 401 ", 2},
      {"a Host only in the trailer", kJson + key, kHost, "HTTP/1.1 400 ", 1},
      {"a Content-Type only in the trailer", kHost + key, kJson, "HTTP/1.1 415 ", 2},
      {"a close in the trailer", kHost + kJson + key, "Connection: close\r\n", "HTTP/1.1 200 ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string answers =
        exchange(port_, chunked_chat(c.head_lines, c.trailer) + kHealth, &closed);
    EXPECT_TRUE(answers.starts_with(c.status)) << answers;
    EXPECT_EQ(answer_count(answers), c.answers) << answers;
  }
  // However TCP splits the request, the head alone decides.
  RawConnection split(port_);
  const std::string request = chunked_chat(kHost + kJson, key);
  const size_t body_at = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(split.write_all(request.substr(0, body_at)));
  std::this_thread::sleep_for(100ms);
  split.write_all(request.substr(body_at));
  EXPECT_TRUE(split.read_to_end().starts_with("HTTP/1.1 401 ")) << split.received();
}

TEST_F(RequestBody, Http10CodingsAndCloseInAnyConnectionLineEndTheConnection) {
  auto server = start_ready();
  const std::string smuggled = "GET /readyz HTTP/1.1\r\n" + kHost + "\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"HTTP/1.0 with a transfer coding", "POST /v1/chat/completions HTTP/1.0\r\n" + kJson +
                                              kChunked + "Connection: keep-alive\r\n\r\n" +
                                              chunked(chat_body(false, 1))},
      {"close in the second Connection line",
       "GET /healthz HTTP/1.1\r\n" + kHost + "Connection: keep-alive\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string answers = exchange(port_, c.request + smuggled, &closed);
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK\r\n")) << answers;
    EXPECT_EQ(answer_count(answers), 1u) << answers;
    EXPECT_TRUE(closed);
  }
  // Without a coding, an HTTP/1.0 client that asks to keep its connection keeps it.
  bool closed = false;
  const std::string kept = exchange(
      port_, "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /readyz HTTP/1.0\r\n\r\n",
      &closed);
  EXPECT_EQ(answer_count(kept), 2u) << kept;
  EXPECT_TRUE(closed);
}

TEST_F(RequestBody, Http10ClientGetsItsEventStreamWholeUntilTheClose) {
  auto server = start_ready();
  const std::string body = chat_body(true, 3);
  bool closed = false;
  const std::string answer =
      exchange(port_,
               "POST /v1/chat/completions HTTP/1.0\r\n" + kJson +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
               &closed);
  EXPECT_TRUE(closed);
  const size_t body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << answer;
  const std::string head = answer.substr(0, body_at + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  // Nothing but whole events: every line a data or comment line, every event ended by a blank
  // line, the last one [DONE].
  const std::string events = answer.substr(body_at + 4);
  EXPECT_TRUE(events.ends_with("data: [DONE]\n\n")) << events;
  size_t line_start = 0;
  while (line_start < events.size()) {
    const size_t line_end = events.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << events;
    const std::string line = events.substr(line_start, line_end - line_start);
    EXPECT_TRUE(line.empty() || line.starts_with("data: ") || line.starts_with(":")) << line;
    line_start = line_end + 1;
  }
  EXPECT_NE(events.find(R"("finish_reason":"length")"), std::string::npos) << events;
}

}  // namespace
}  // namespace parvelin::testing

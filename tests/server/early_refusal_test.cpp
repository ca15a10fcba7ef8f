// Requests whose headers already decide their answer (a missing or wrong API key, an unknown route,
// a wrong method, a content type that is not JSON, a declared length over the limit) against the
// server program: answered at once, without the interim 100 and without their bodies being read or
// kept, while requests that pass still get their 100 and their answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serve/api/error_body.h"
#include "server/raw_connection.h"
#include "server/server_run.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "Authorization: Bearer sk-test\r\n";
const std::string kJson = "Content-Type: application/json\r\n";
// Large enough that curl would ask leave to send it.
constexpr size_t kLargeBody = 1'500'000;

class EarlyRefusal : public ServerRun {
 protected:
  std::unique_ptr<ServerProcess> start_keyed() {
    return start_ready({"--api-key", "sk-test", "--cors-origin", "http://app.test"});
  }
};

// A request line and its header lines from the allowed origin, without the length.
std::string request_head(const std::string& request_line, const std::string& lines) {
  return request_line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://app.test\r\n" + lines;
}

std::string with_length(const std::string& head, size_t length) {
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(EarlyRefusal, CondemnedRequestsGetTheirFinalAnswerInsteadOfContinueAndAreClosed) {
  auto server = start_keyed();
  const struct {
    const char* name;
    std::string head;
    size_t declared;
    unsigned status;
    const char* code;  // of the error body; empty for the framework's answers without a body
  } cases[] = {
      {"no key", request_head("POST /v1/chat/completions", kJson), kLargeBody, 401,
       "invalid_api_key"},
      {"wrong key",
       request_head("POST /v1/chat/completions", "Authorization: Bearer sk-tesT\r\n" + kJson),
       kLargeBody, 401, "invalid_api_key"},
      {"no key and text/plain: the key is checked first",
       request_head("POST /v1/chat/completions", "Content-Type: text/plain\r\n"), kLargeBody, 401,
       "invalid_api_key"},
      {"unknown route without a key: the route is checked first",
       request_head("POST /v1/nothing", kJson), kLargeBody, 404, ""},
      {"wrong method", request_head("PUT /v1/chat/completions", kKey + kJson), kLargeBody, 405, ""},
      {"OPTIONS that is not a preflight", request_head("OPTIONS /v1/chat/completions", kKey),
       kLargeBody, 405, ""},
      {"content type text/plain",
       request_head("POST /v1/chat/completions", kKey + "Content-Type: text/plain\r\n"), kLargeBody,
       415, "invalid_request"},
      {"declared length over the limit", request_head("POST /v1/chat/completions", kKey + kJson),
       serve::kRequestBodyLimit + 1, 413, "request_too_large"},
      {"HEAD of the model list without a key", request_head("HEAD /v1/models", ""), kLargeBody, 401,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection early(port_);
    ASSERT_TRUE(early.write_all(with_length(c.head + "Expect: 100-continue\r\n", c.declared)));
    const std::string answer = early.read_to_end();
    EXPECT_TRUE(early.peer_closed()) << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\naccess-control-allow-origin: http://app.test\r\n"),
              std::string::npos)
        << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (*c.code == '\0') {
      EXPECT_EQ(body, "");
    } else {
      EXPECT_NE(body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << body;
    }
    if (c.declared > serve::kRequestBodyLimit) continue;
    // The same request with its body: the answer it got before the body was read, byte for byte.
    RawConnection late(port_);
    ASSERT_TRUE(late.write_all(with_length(c.head + "Connection: close\r\n", 2) + "{}"));
    EXPECT_EQ(late.read_to_end(), answer);
  }
}

// A server that waited for the body would answer only after its body time (30 s), beyond the
// client's read time (10 s).
TEST_F(EarlyRefusal, CondemnedRequestWithoutExpectIsAnsweredWithoutWaitingForItsBody) {
  auto server = start_keyed();
  RawConnection client(port_);
  ASSERT_TRUE(
      client.write_all(with_length(request_head("POST /v1/chat/completions", kJson), kLargeBody) +
                       std::string(1000, ' ')));
  const std::string& answer = client.read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;
  EXPECT_TRUE(client.peer_closed());
}

TEST_F(EarlyRefusal, UnauthenticatedClientsHoldingLargeBodiesDoNotGrowTheServersMemory) {
  auto server = start_keyed();
  const std::string head =
      with_length(request_head("POST /v1/chat/completions", kJson), serve::kRequestBodyLimit);
  const std::string all_but_one(serve::kRequestBodyLimit - 1, ' ');
  {
    // The network thread's first answer is part of the baseline.
    RawConnection warm_up(port_);
    ASSERT_TRUE(warm_up.write_all(head));
    warm_up.read_to_end();
  }
  std::this_thread::sleep_for(300ms);
  const uint64_t before_kib = server->rss_kib();

  constexpr int kClients = 50;
  std::vector<std::unique_ptr<RawConnection>> clients;
  int cut_off = 0;  // clients whose body the server no longer took
  for (int i = 0; i < kClients; ++i) {
    auto client = std::make_unique<RawConnection>(port_);
    ASSERT_TRUE(client->connected());
    timeval limit{5, 0};
    setsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ASSERT_TRUE(client->write_all(head));
    cut_off += !client->write_all(all_but_one);
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(500ms);
  const uint64_t after_kib = server->rss_kib();
  std::printf(
      "resident memory: %llu KiB before, %llu KiB with %d clients holding %zu-byte "
      "bodies less one byte (%d cut off)\n",
      static_cast<unsigned long long>(before_kib), static_cast<unsigned long long>(after_kib),
      kClients, serve::kRequestBodyLimit, cut_off);
  RecordProperty("before_rss_kib", std::to_string(before_kib));
  RecordProperty("after_rss_kib", std::to_string(after_kib));
  // The bodies come to 100 MiB; connection buffers and allocator caches stay far below.
  EXPECT_LE(after_kib, before_kib + 16 * 1024);
  for (auto& client : clients) {
    // A server that holds the bodies answers none: one wait for the first is enough.
    ASSERT_TRUE(client->read_to_end().starts_with("HTTP/1.1 401 Unauthorized\r\n"))
        << client->received();
    EXPECT_TRUE(client->peer_closed());
  }
}

TEST_F(EarlyRefusal, RequestsThatPassStillGetContinueAndPipelinedOnesTheirAnswers) {
  auto server = start_keyed();
  const std::string chat = request_head("POST /v1/chat/completions", kKey + kJson);
  {
    std::string body = chat_body(false, 1);
    body.resize(kLargeBody, ' ');
    RawConnection client(port_);
    ASSERT_TRUE(client.write_all(with_length(chat + "Expect: 100-continue\r\n", body.size())));
    ASSERT_TRUE(client.read_until("\r\n\r\n")) << client.received();
    EXPECT_EQ(client.received(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.write_all(body));
    ASSERT_TRUE(client.read_until(R"("finish_reason":"length")")) << client.received();
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"))
        << client.received();
  }
  {
    // The first body is longer than one read, so its headers are checked before the rest has
    // arrived; the last request is refused by its headers, and its connection closes only after
    // the answers before it.
    std::string big = chat_body(false, 1);
    big.resize(200'000, ' ');
    const std::string small = chat_body(false, 2);
    RawConnection client(port_);
    ASSERT_TRUE(client.write_all(
        with_length(chat, big.size()) + big + with_length(chat, small.size()) + small +
        with_length(request_head("POST /v1/chat/completions", kJson), kLargeBody) +
        std::string(1000, ' ')));
    const std::string& answers = client.read_to_end();
    EXPECT_TRUE(client.peer_closed());
    const size_t first = answers.find("HTTP/1.1 200 OK\r\n");
    const size_t second = answers.find("HTTP/1.1 200 OK\r\n", first + 1);
    const size_t refused = answers.find("HTTP/1.1 401 Unauthorized\r\n");
    EXPECT_EQ(first, 0u) << answers;
    EXPECT_NE(second, std::string::npos) << answers;
    EXPECT_NE(refused, std::string::npos) << answers;
    EXPECT_LT(second, refused) << answers;
  }
}

}  // namespace
}  // namespace parvelin::testing

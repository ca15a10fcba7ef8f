// The service under careless and hostile clients, in one process: the HTTP server with short
// timeouts in front of the real chat handler and engine worker, which runs the scripted backend.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "server/scripted_service.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

class ServerUnderLoad : public ScriptedService {};

// 500 clients send their headers one byte a second: they cost no thread each and do not hold up
// a normal client; each is answered 408 and closed once the header time is up.
TEST_F(ServerUnderLoad, SlowHeaderClientsNeitherDelayOthersNorHoldThreads) {
  serve::HttpLimits limits;
  limits.header_timeout = 3s;
  start(limits, 1ms);
  const auto baseline = timed_completion();
  const size_t threads_before = thread_count();

  constexpr int kSlowClients = 500;
  const std::string request_start = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  const auto connected_at = Clock::now();
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (size_t sent = 0; trickling && sent < request_start.size(); ++sent) {
      for (auto& connection : slow) {
        (void)::send(connection->fd(), &request_start[sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int i = 0; i < 10 && trickling; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::this_thread::sleep_for(1500ms);
  const auto loaded = timed_completion();
  const size_t threads_during = thread_count();
  EXPECT_LT(loaded, baseline + 1s) << "baseline "
                                   << std::chrono::duration<double>(baseline).count() << " s";
  // The test's own trickling thread, and the answer of a request in flight at most.
  EXPECT_LE(threads_during, threads_before + 4) << threads_before << " before";

  // Every slow client has been answered and closed once the header time is up.
  const auto deadline = connected_at + limits.header_timeout + 1500ms;
  int answered = 0;
  for (auto& connection : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{connection->fd(), POLLIN, 0};
    if (left.count() > 0) ::poll(&ready, 1, static_cast<int>(left.count()));
    timeval quick{0, 100'000};
    setsockopt(connection->fd(), SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    const std::string& got = connection->read_to_end();
    if (got.starts_with("HTTP/1.1 408 Request Timeout\r\n") &&
        got.find(R"({"error":{"code":"request_timeout","message":"Timed out reading the request )"
                 R"(headers","type":"server_error"}})") != std::string::npos) {
      ++answered;
    }
  }
  EXPECT_LE(Clock::now(), deadline + 1s);
  trickling = false;
  trickle.join();
  EXPECT_EQ(answered, kSlowClients);
}

// Clients that give up while their requests wait behind a long generation cost the worker
// nothing: it starts none of them; the long one stops when its own client goes, and the request
// after them all is served at once.
TEST_F(ServerUnderLoad, QueuedRequestsOfDepartedClientsAreNeverStarted) {
  start({}, 5ms);
  // A plain request of 4000 tokens (20 s of work) is running when the others arrive.
  auto running = std::make_unique<RawConnection>(port());
  running->post_chat(chat_body(false, 4000));
  for (int i = 0; i < 200 && engine_->counters->started.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(engine_->counters->started.load(), 1u);

  std::vector<std::unique_ptr<RawConnection>> departed;
  for (int i = 0; i < 20; ++i) {
    departed.push_back(std::make_unique<RawConnection>(port()));
    departed.back()->post_chat(chat_body(i % 2 == 0, 50));
  }
  std::this_thread::sleep_for(300ms);  // all twenty are queued
  departed.clear();
  std::this_thread::sleep_for(100ms);
  running.reset();  // the running generation stops at its next token

  const auto began = Clock::now();
  auto reply = post(chat_body(false, 4));
  const auto took = Clock::now() - began;
  EXPECT_EQ(reply.result_int(), 200) << reply.body();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(engine_->counters->started.load(), 2u);
  EXPECT_EQ(engine_->counters->skipped.load(), 20u);
}

// Requests the engine cannot honour, and headers beyond the limit, get a clear answer.
TEST_F(ServerUnderLoad, RequestsThatCannotBeHonouredAreRefused) {
  start({}, 0ms);
  struct Case {
    const char* name;
    std::string body;
    std::string header_lines;
    std::string status_line;
    std::string error;  // the whole error body; empty for a completion
  };
  const std::string prefix = R"({"error":{"code":"invalid_request","message":")";
  const std::string suffix = R"(","type":"server_error"}})";
  const std::string too_large =
      R"({"error":{"code":"headers_too_large","message":"Request line and headers exceed 65536 )"
      R"(bytes","type":"server_error"}})";
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  const std::string one = chat_body(false, 2);
  const Case cases[] = {
      {"n = 2", chat_body(false, 2, R"(,"n":2)"), "", bad,
       prefix + "n must be 1: one choice is generated per request (got 2)" + suffix},
      {"n = 1", chat_body(false, 2, R"(,"n":1)"), "", ok, ""},
      {"json_object", chat_body(false, 2, R"(,"response_format":{"type":"json_object"})"), "", bad,
       prefix + R"(response_format json_object is not supported: only {\"type\":\"text\"} is )"
                R"((no JSON or schema output))" +
           suffix},
      {"json_schema",
       chat_body(false, 2,
                 R"(,"response_format":{"type":"json_schema","json_schema":{"name":"a","schema":{}}})"),
       "", bad,
       prefix + R"(response_format json_schema is not supported: only {\"type\":\"text\"} is )"
                R"((no JSON or schema output))" +
           suffix},
      {"two objects back to back", one + one, "", bad,
       prefix + "Failed to deserialize the JSON body into the target type: trailing characters " +
           "at line 1 column " + std::to_string(one.size() + 1) + suffix},
      {"unknown key", chat_body(false, 2, R"(,"user":"u1")"), "", ok, ""},
      {"a header just under the limit", one, "X-Pad: " + std::string(60 * 1024, 'a') + "\r\n", ok,
       ""},
      {"a 64 KiB header", one, "X-Pad: " + std::string(64 * 1024, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status_line, body] = raw_post(c.body, c.header_lines);
    EXPECT_EQ(status_line, c.status_line) << body;
    if (c.error.empty()) {
      EXPECT_NE(body.find(R"("finish_reason":"length")"), std::string::npos);
    } else {
      EXPECT_EQ(body, c.error);
    }
  }

  // A 9 MiB header block: the answer comes while the client is still sending, and the rest is
  // read and dropped so that closing does not destroy it.
  RawConnection flood(port());
  std::thread sender([&] {
    std::string block = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    const std::string line = "x-flood: " + std::string(1014, 'f') + "\r\n";
    while (block.size() < 9 * 1024 * 1024) block += line;
    flood.write_all(block);
  });
  EXPECT_TRUE(flood.read_until("server_error\"}}")) << flood.received().substr(0, 200);
  sender.join();
  EXPECT_TRUE(flood.received().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << flood.received().substr(0, 200);
  EXPECT_TRUE(flood.received().ends_with(too_large));
}

}  // namespace
}  // namespace parvelin::testing

// The router behind a real listener on 127.0.0.1: keys per route, framework answers, the body
// limit and decoding, and CORS.
#include "serve/http/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serve/api/status_routes.h"
#include "serve/api/stream_task.h"
#include "serve/http/http_auth.h"
#include "serve/http_test_client.h"

namespace parvelin::serve {
namespace {

using testing::Fields;
using testing::TestClient;
using Verb = boost::beast::http::verb;
using namespace std::chrono_literals;

// Echoes what it was given, after the key check the real chat handler also does first.
HttpResponse echo_chat(const RouteState& state, const HttpRequest& request, ChatBody body) {
  // The key is checked before the body, so a wrong key answers 401 even when the body could not be
  // decoded.
  if (auto refused = check_api_key(state.api_key, request.headers)) return std::move(*refused);
  // A failed decode carries a BodyRejection, which becomes the matching error response.
  if (!body) return json_rejection_response(body.error());
  // Answering with the message count lets tests see that the body was decoded, e.g. {"messages":1}
  // for `kChatBody`.
  return json_response(200, {{"messages", body->messages.size()}});
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, which `port()` reads back from the running server.
  void start(std::optional<std::string> api_key, std::vector<std::string> origins = {},
             HttpLimits limits = {}) {
    auto state = std::make_shared<RouteState>();
    state->model_id = "qwen-test";
    state->family = &model::qwen35moe_family();
    state->api_key = std::move(api_key);
    // The server calls this from its own threads while the test may call `set_phase`, so both
    // sides lock `mutex_`.
    state->read_phase = [this] {
      std::lock_guard lock(mutex_);
      return phase_;
    };
    // The handler captures the shared state, which keeps it alive as long as the router.
    auto router = build_router(state, origins, [state](const HttpRequest& r, ChatBody b) {
      return echo_chat(*state, r, std::move(b));
    });
    ASSERT_TRUE(router) << router.error().message();
    auto server = HttpServer::start(
        "127.0.0.1", 0, std::make_shared<const HttpRouter>(std::move(*router)), limits);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  void set_phase(PhaseReport phase) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(phase);
  }

  uint16_t port() const { return server_->port(); }

  std::mutex mutex_;
  // Ready by default, so /readyz answers 200 until a test calls `set_phase`.
  PhaseReport phase_{PhaseKind::Ready, true, 8192, {}};
  std::unique_ptr<HttpServer> server_;
};

const Fields kJson = {{"content-type", "application/json"}};
// One message, so the echo handler answers {"messages":1}.
const std::string kChatBody = R"({"messages":[{"role":"user","content":"hi"}]})";

TEST_F(HttpServerTest, WithoutAKeyEveryRouteAnswersOnOneKeptAliveConnection) {
  start(std::nullopt);
  // A single client sends every request, so all of them share one connection.
  TestClient client(port());
  EXPECT_EQ(client.send(Verb::get, "/healthz").result_int(), 200);
  EXPECT_EQ(client.send(Verb::get, "/readyz").result_int(), 200);
  EXPECT_EQ(client.send(Verb::get, "/v1/models").result_int(), 200);
  const auto chat = client.send(Verb::post, "/v1/chat/completions", kJson, kChatBody);
  EXPECT_EQ(chat.result_int(), 200);
  EXPECT_EQ(chat.body(), R"({"messages":1})");
}

// With a key set, /healthz and /readyz stay open while the /v1 routes require it.
TEST_F(HttpServerTest, WithAKeyOnlyTheApiRoutesRequireIt) {
  start("sk-secret");
  // In Loading, /readyz answers 503, and so does /v1/models once the key is accepted. The echo
  // handler ignores the phase, so chat still answers 200.
  set_phase({PhaseKind::Loading, false, 0, {}});
  TestClient client(port());
  EXPECT_EQ(client.send(Verb::get, "/healthz").result_int(), 200);
  EXPECT_EQ(client.send(Verb::get, "/readyz").result_int(), 503);
  const auto models = client.send(Verb::get, "/v1/models");
  EXPECT_EQ(models.result_int(), 401);
  EXPECT_EQ(models["www-authenticate"], "Bearer realm=\"parvelin\"");
  // A wrong key wins over an unreadable body.
  const auto chat = client.send(Verb::post, "/v1/chat/completions",
                                {{"authorization", "Bearer sk-secre"}}, "not json");
  EXPECT_EQ(chat.result_int(), 401);
  // A lower-case scheme is accepted, as in the bearer token rules.
  const Fields keyed = {{"authorization", "bearer sk-secret"},
                        {"content-type", "application/json"}};
  EXPECT_EQ(client.send(Verb::get, "/v1/models", keyed).result_int(), 503);
  EXPECT_EQ(client.send(Verb::post, "/v1/chat/completions", keyed, kChatBody).result_int(), 200);
}

// Unknown paths give 404 and known paths with the wrong method give 405, both with empty bodies.
// The query string is ignored when routes are matched.
TEST_F(HttpServerTest, UnknownPathsAndMethodsGetEmptyFrameworkAnswers) {
  start(std::nullopt);
  TestClient client(port());
  const auto missing = client.send(Verb::get, "/v1/other");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_TRUE(missing.body().empty());
  const auto wrong = client.send(Verb::post, "/healthz", kJson, "{}");
  EXPECT_EQ(wrong.result_int(), 405);
  // The 405 names the methods the path accepts.
  EXPECT_EQ(wrong["allow"], "GET,HEAD");
  EXPECT_TRUE(wrong.body().empty());
  EXPECT_EQ(client.send(Verb::get, "/v1/chat/completions").result_int(), 405);
  EXPECT_EQ(client.send(Verb::get, "/healthz?probe=1").result_int(), 200);
  client.expect_head();
  const auto head = client.send(Verb::head, "/healthz");
  EXPECT_EQ(head.result_int(), 200);
  // HEAD reports the length of the body a GET would send, here the 31 bytes of the ready answer,
  // while sending no body.
  EXPECT_EQ(head[boost::beast::http::field::content_length],
            std::to_string(std::string(R"({"phase":"ready","status":"ok"})").size()));
}

TEST_F(HttpServerTest, BodyDecodingFailuresGetTheirErrorBodies) {
  start(std::nullopt);
  struct Case {
    Fields fields;
    std::string body;
    int status;
    std::string code;
  };
  // A missing content type is refused like a wrong one. A "+json" type decodes normally. Truncated
  // JSON is a syntax failure, and a number where an array belongs is a data failure.
  const Case cases[] = {
      {{{"content-type", "text/plain"}}, kChatBody, 415, "invalid_request"},
      {{}, kChatBody, 415, "invalid_request"},
      {{{"content-type", "application/vnd.test+json"}}, kChatBody, 200, ""},
      {kJson, "{\"messages\":", 400, "invalid_json"},
      {kJson, R"({"messages":5})", 400, "invalid_request"},
  };
  TestClient client(port());
  for (const Case& c : cases) {
    const auto response = client.send(Verb::post, "/v1/chat/completions", c.fields, c.body);
    EXPECT_EQ(response.result_int(), c.status) << c.body;
    // An empty code marks a row that succeeds, so there is no error body to inspect.
    if (c.code.empty()) continue;
    const auto error = model::Json::parse(response.body())["error"];
    EXPECT_EQ(error["code"], c.code) << c.body;
    EXPECT_EQ(error["type"], "server_error");
  }
  const auto shape = client.send(Verb::post, "/v1/chat/completions", kJson, R"({"messages":5})");
  // The data failure message names the failing member after its fixed prefix.
  EXPECT_NE(shape.body().find("Failed to deserialize the JSON body into the target type: messages"),
            std::string::npos)
      << shape.body();
}

// Pads a valid request with blanks after the JSON to exactly `size` bytes.
std::string chat_body_of_size(size_t size) {
  std::string body = kChatBody;
  // Trailing spaces after a JSON value are still valid JSON, so the padded body decodes to the
  // same request.
  body.resize(size, ' ');
  return body;
}

// A body of exactly `kRequestBodyLimit` bytes is accepted, and one byte more is answered 413.
TEST_F(HttpServerTest, BodyLimitIsTwoMebibytesInclusive) {
  start(std::nullopt);
  TestClient client(port());
  const auto at_limit =
      client.send(Verb::post, "/v1/chat/completions", kJson, chat_body_of_size(kRequestBodyLimit));
  EXPECT_EQ(at_limit.result_int(), 200) << at_limit.body();

  TestClient other(port());
  const auto over = other.send(Verb::post, "/v1/chat/completions", kJson,
                               chat_body_of_size(kRequestBodyLimit + 1));
  EXPECT_EQ(over.result_int(), 413);
  EXPECT_EQ(over.body(),
            R"({"error":{"code":"request_too_large","message":"Failed to buffer the request body: )"
            R"(length limit exceeded","type":"server_error"}})");
}

TEST_F(HttpServerTest, CorsAnswersAllowedOriginsOnly) {
  start(std::nullopt, {"http://app.test"});
  TestClient client(port());
  const auto preflight = client.send(Verb::options, "/v1/chat/completions",
                                     {{"origin", "http://app.test"},
                                      {"access-control-request-method", "POST"},
                                      {"access-control-request-headers", "authorization"}});
  EXPECT_EQ(preflight.result_int(), 200);
  EXPECT_EQ(preflight["access-control-allow-origin"], "http://app.test");
  EXPECT_EQ(preflight["access-control-allow-methods"], "GET,POST");
  EXPECT_EQ(preflight["access-control-allow-headers"], "authorization,content-type");
  EXPECT_EQ(preflight.count("access-control-allow-credentials"), 0u);

  const auto allowed = client.send(Verb::get, "/healthz", {{"origin", "http://app.test"}});
  EXPECT_EQ(allowed["access-control-allow-origin"], "http://app.test");
  const auto other = client.send(Verb::get, "/healthz", {{"origin", "http://other.test"}});
  EXPECT_EQ(other.result_int(), 200);
  EXPECT_EQ(other.count("access-control-allow-origin"), 0u);
}

// A raw client socket: connects, writes what it is given and reads what comes until the server
// closes or `limit` passes.
class RawSocket {
 public:
  // Connects to the loopback address at construction. A failed connect only records a failure, and
  // the later calls then fail their own checks.
  explicit RawSocket(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawSocket() { ::close(fd_); }
  void write(const std::string& bytes) {
    // MSG_NOSIGNAL keeps a write to a connection the server has closed from raising SIGPIPE in the
    // test process.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What arrives within `limit`, and whether the server closed meanwhile.
  std::pair<std::string, bool> read_for(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The time left is worked out again on every pass, so several reads together never wait
      // longer than `limit`.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      // A timeout or a poll error ends the read without claiming the server closed.
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return {got, false};
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means the server closed the connection; an error is reported as closed too.
      if (n <= 0) return {got, true};
      got.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// The smallest valid HTTP/1.1 request, which must include a Host header.
const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// All three timeouts are 300ms, so every case finishes well inside its 2s read.
TEST_F(HttpServerTest, SlowRequestsAreAnswered408AndIdleConnectionsClosed) {
  HttpLimits limits;
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.idle_timeout = 300ms;
  start(std::nullopt, {}, limits);
  {
    RawSocket body(port());
    // Content-Length promises 100 bytes but only 6 arrive, so the body timeout fires. The server
    // answers 408 with a JSON error and then closes.
    body.write("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
               "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"mess");
    const auto [got, closed] = body.read_for(2s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
    EXPECT_TRUE(got.ends_with(R"({"error":{"code":"request_timeout","message":"Timed out reading )"
                              R"(the request body","type":"server_error"}})"))
        << got;
    EXPECT_TRUE(closed);
  }
  {
    // Answered, then kept alive until the idle time is up, then closed without a word.
    RawSocket idle(port());
    idle.write(kHealth);
    // 150ms is under the 300ms idle limit, so the answer is in and the connection is still open.
    const auto [answer, closed_early] = idle.read_for(150ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_FALSE(closed_early);
    const auto [more, closed] = idle.read_for(2s);
    EXPECT_EQ(more, "");
    EXPECT_TRUE(closed);
  }
  {
    // A connection that never sends a byte is closed after the header time, without a word.
    RawSocket silent(port());
    const auto [got, closed] = silent.read_for(2s);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(closed);
  }
}

// With a cap of 2, the kernel still accepts a third connection into the backlog, but the server
// does not serve it until a slot frees.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapWaitUntilOneCloses) {
  HttpLimits limits;
  limits.max_connections = 2;
  start(std::nullopt, {}, limits);
  auto first = std::make_unique<RawSocket>(port());
  RawSocket second(port());
  first->write(kHealth);
  second.write(kHealth);
  EXPECT_TRUE(first->read_for(300ms).first.starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(second.read_for(300ms).first.starts_with("HTTP/1.1 200 OK"));
  RawSocket third(port());  // waits in the listen backlog
  third.write(kHealth);
  EXPECT_EQ(third.read_for(300ms).first, "");
  // Closing the first connection frees a slot, so the waiting third request is then served.
  first.reset();
  EXPECT_TRUE(third.read_for(2s).first.starts_with("HTTP/1.1 200 OK"));
}

// The task that turns generation events into an event stream belongs to its answer: once a drain
// has returned, none is left running, whether the stream ended or its client left during the
// drain.
TEST(HttpServerDrain, NoStreamTaskRunsOnceTheDrainHasReturned) {
  // Runs once with the stream ending on its own and once with the client closing during the drain.
  for (const bool client_leaves : {false, true}) {
    SCOPED_TRACE(client_leaves ? "client closing" : "stream ending");
    // The test keeps the sending end so it can finish the stream once the drain has begun.
    auto [events, receiver] = bounded_channel<GenerationEvent>(8);
    // Held through a shared_ptr so the handler can capture it by copy and move the receiver out
    // for the single request.
    auto pending = std::make_shared<Receiver<GenerationEvent>>(std::move(receiver));
    auto state = std::make_shared<RouteState>();
    state->model_id = "qwen-test";
    state->family = &model::qwen35moe_family();
    state->read_phase = [] { return PhaseReport{PhaseKind::Ready, true, 8192, {}}; };
    auto router = build_router(state, {}, [state, pending](const HttpRequest&, ChatBody) {
      return sse_response(StreamSetup{"chatcmpl-drain", "qwen-test", state->family},
                          std::move(*pending), new_cancel_flag());
    });
    ASSERT_TRUE(router) << router.error().message();
    auto server =
        HttpServer::start("127.0.0.1", 0, std::make_shared<const HttpRouter>(std::move(*router)));
    ASSERT_TRUE(server) << server.error().message();
    auto client = std::make_unique<RawSocket>((*server)->port());
    client->write(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(kChatBody.size()) + "\r\n\r\n" + kChatBody);
    // The first chunk carries the assistant role, so the stream task is running before the drain
    // starts.
    ASSERT_NE(client->read_for(300ms).first.find(R"("role":"assistant")"), std::string::npos);

    // Starts nonzero so the check below can pass only on the count read after `drain` returned.
    size_t running_after_drain = 1;
    std::thread drainer([&] {
      (*server)->drain();
      running_after_drain = running_response_streams();
    });
    // The pause lets the drain start while the stream is still open, so the drain has to wait for
    // it to end.
    std::this_thread::sleep_for(50ms);
    if (client_leaves) {
      client.reset();
    } else {
      // A Finished event ends the stream from the generation side.
      events.send(event::Finished{FinishReason::Length});
    }
    drainer.join();
    EXPECT_EQ(running_after_drain, 0u);
  }
}

// `build_router` is refused for a wildcard or a control byte in an origin. Without origins, an
// OPTIONS preflight reaches the normal route table and gets a bare 405.
TEST(HttpRouterBuild, RefusesUnusableCorsOriginsAndWithoutCorsPreflightIsRefused) {
  auto state = std::make_shared<RouteState>();
  EXPECT_FALSE(build_router(state, {"*"}, {}));
  EXPECT_FALSE(build_router(state, {"http://a\n"}, {}));
  auto plain = build_router(state, {}, {});
  ASSERT_TRUE(plain);
  HttpRequest request;
  request.method = "OPTIONS";
  request.path = "/v1/models";
  request.headers = {{"origin", "http://a"}, {"access-control-request-method", "GET"}};
  // `handle` is called directly, with no listener involved.
  const HttpResponse preflight = plain->handle(request);
  EXPECT_EQ(preflight.status, 405u);
  EXPECT_FALSE(find_header(preflight.headers, "access-control-allow-origin"));
}

}  // namespace
}  // namespace parvelin::serve

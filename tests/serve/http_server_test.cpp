// The router behind a real listener on 127.0.0.1: keys per route, framework answers, the body
// limit and decoding, and CORS.
#include "serve/http/http_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "serve/api/status_routes.h"
#include "serve/http/http_auth.h"
#include "serve/http_test_client.h"

namespace parvelin::serve {
namespace {

using testing::Fields;
using testing::TestClient;
using Verb = boost::beast::http::verb;

// Echoes what it was given, after the key check the real chat handler also does first.
HttpResponse echo_chat(const RouteState& state, const HttpRequest& request, ChatBody body) {
  if (auto refused = check_api_key(state.api_key, request.headers)) return std::move(*refused);
  if (!body) return json_rejection_response(body.error());
  return json_response(200, {{"messages", body->messages.size()}});
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(std::optional<std::string> api_key, std::vector<std::string> origins = {}) {
    auto state = std::make_shared<RouteState>();
    state->model_id = "qwen-test";
    state->family = &model::qwen35moe_family();
    state->api_key = std::move(api_key);
    state->read_phase = [this] {
      std::lock_guard lock(mutex_);
      return phase_;
    };
    auto router = build_router(state, origins, [state](const HttpRequest& r, ChatBody b) {
      return echo_chat(*state, r, std::move(b));
    });
    ASSERT_TRUE(router) << router.error().message();
    auto server =
        HttpServer::start("127.0.0.1", 0, std::make_shared<const HttpRouter>(std::move(*router)));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  void set_phase(PhaseReport phase) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(phase);
  }

  uint16_t port() const { return server_->port(); }

  std::mutex mutex_;
  PhaseReport phase_{PhaseKind::Ready, true, 8192, {}};
  std::unique_ptr<HttpServer> server_;
};

const Fields kJson = {{"content-type", "application/json"}};
const std::string kChatBody = R"({"messages":[{"role":"user","content":"hi"}]})";

TEST_F(HttpServerTest, WithoutAKeyEveryRouteAnswersOnOneKeptAliveConnection) {
  start(std::nullopt);
  TestClient client(port());
  EXPECT_EQ(client.send(Verb::get, "/healthz").result_int(), 200);
  EXPECT_EQ(client.send(Verb::get, "/readyz").result_int(), 200);
  EXPECT_EQ(client.send(Verb::get, "/v1/models").result_int(), 200);
  const auto chat = client.send(Verb::post, "/v1/chat/completions", kJson, kChatBody);
  EXPECT_EQ(chat.result_int(), 200);
  EXPECT_EQ(chat.body(), R"({"messages":1})");
}

TEST_F(HttpServerTest, WithAKeyOnlyTheApiRoutesRequireIt) {
  start("sk-secret");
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
  const Fields keyed = {{"authorization", "bearer sk-secret"},
                        {"content-type", "application/json"}};
  EXPECT_EQ(client.send(Verb::get, "/v1/models", keyed).result_int(), 503);
  EXPECT_EQ(client.send(Verb::post, "/v1/chat/completions", keyed, kChatBody).result_int(), 200);
}

TEST_F(HttpServerTest, UnknownPathsAndMethodsGetEmptyFrameworkAnswers) {
  start(std::nullopt);
  TestClient client(port());
  const auto missing = client.send(Verb::get, "/v1/other");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_TRUE(missing.body().empty());
  const auto wrong = client.send(Verb::post, "/healthz", kJson, "{}");
  EXPECT_EQ(wrong.result_int(), 405);
  EXPECT_EQ(wrong["allow"], "GET,HEAD");
  EXPECT_TRUE(wrong.body().empty());
  EXPECT_EQ(client.send(Verb::get, "/v1/chat/completions").result_int(), 405);
  EXPECT_EQ(client.send(Verb::get, "/healthz?probe=1").result_int(), 200);
  client.expect_head();
  const auto head = client.send(Verb::head, "/healthz");
  EXPECT_EQ(head.result_int(), 200);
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
    if (c.code.empty()) continue;
    const auto error = model::Json::parse(response.body())["error"];
    EXPECT_EQ(error["code"], c.code) << c.body;
    EXPECT_EQ(error["type"], "server_error");
  }
  const auto shape = client.send(Verb::post, "/v1/chat/completions", kJson, R"({"messages":5})");
  EXPECT_NE(shape.body().find("Failed to deserialize the JSON body into the target type: messages"),
            std::string::npos)
      << shape.body();
}

// Pads a valid request with blanks after the JSON to exactly `size` bytes.
std::string chat_body_of_size(size_t size) {
  std::string body = kChatBody;
  body.resize(size, ' ');
  return body;
}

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
  const HttpResponse preflight = plain->handle(request);
  EXPECT_EQ(preflight.status, 405u);
  EXPECT_FALSE(find_header(preflight.headers, "access-control-allow-origin"));
}

}  // namespace
}  // namespace parvelin::serve

// The service in one process for the tests of its clients: the HTTP server (with the given
// limits) in front of the real chat handler and engine worker, which runs the scripted backend on
// the scripted Qwen3.5-MoE image, and the ways those tests talk to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "serve/api/chat_handler.h"
#include "serve/http/http_server.h"
#include "serve/http_test_client.h"
#include "serve/worker/engine_worker.h"
#include "serve/worker/server_state.h"
#include "server/raw_connection.h"
#include "server/scripted_model.h"
#include "settings/model_identity.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace parvelin::testing {

using Clock = std::chrono::steady_clock;
using serve::testing::TestClient;
namespace http = boost::beast::http;

inline std::string chat_body(bool stream, uint64_t max_tokens, const std::string& extra = "") {
  return R"({"messages":[{"role":"user","content":"hi"}],"max_completion_tokens":)" +
         std::to_string(max_tokens) + (stream ? R"(,"stream":true)" : "") + extra + "}";
}

class ScriptedService : public ::testing::Test {
 protected:
  // The scripted model answers "</think>", then "x"; a test may script it otherwise before start.
  ScriptedService() { factory_.script->next = scripted_next_token; }

  void start(serve::HttpLimits limits, std::chrono::milliseconds token_delay,
             std::size_t queue_depth = 32) {
    image_ = write_scripted_image(dir_.path().string());
    auto identity = settings::compute_model_fingerprint(image_);
    ASSERT_TRUE(identity) << identity.error().message();
    factory_.script->on_forward = [this, token_delay](int32_t) {
      ++decode_steps_;
      std::this_thread::sleep_for(token_delay);
    };
    serve::WorkerConfig config{
        {}, std::nullopt, false, BackendSelection(*identity, factory_), image_};
    auto engine =
        serve::start_engine(std::move(config), image_, model::qwen35moe_family(), queue_depth);
    ASSERT_TRUE(engine) << engine.error();
    engine_ = *engine;
    state_ = serve::ServerState::create("scripted", model::qwen35moe_family(), {}, std::nullopt);
    state_->set_ready(*engine_);
    auto router = serve::build_router(
        std::make_shared<const serve::RouteState>(serve::route_state_of(state_)), {},
        serve::make_chat_handler(state_));
    ASSERT_TRUE(router);
    auto server = serve::HttpServer::start(
        "127.0.0.1", 0, std::make_shared<const serve::HttpRouter>(std::move(*router)), limits);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  void TearDown() override {
    if (state_) state_->begin_shutdown();
    if (server_) server_->drain();
    if (engine_) {
      engine_->shutdown();
      EXPECT_TRUE(serve::join_worker(*engine_->join_slot));
    }
  }

  uint16_t port() const { return server_->port(); }

  http::response<http::string_body> post(const std::string& body,
                                         const serve::testing::Fields& extra = {}) {
    TestClient client(port());
    serve::testing::Fields fields{{"content-type", "application/json"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return client.send(http::verb::post, "/v1/chat/completions", fields, body);
  }

  // One request written as raw bytes on a connection of its own: the status line and the body of
  // the answer.
  std::pair<std::string, std::string> raw_post(const std::string& body,
                                               const std::string& header_lines = "") {
    RawConnection connection(port());
    connection.write_all(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\n" +
        header_lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string& answer = connection.read_to_end();
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return {answer, ""};
    return {answer.substr(0, answer.find("\r\n")), answer.substr(head_end + 4)};
  }

  // The time one plain completion takes.
  Clock::duration timed_completion() {
    const auto began = Clock::now();
    auto reply = post(chat_body(false, 4));
    EXPECT_EQ(reply.result_int(), 200) << reply.body();
    return Clock::now() - began;
  }

  TempDir dir_;
  std::string image_;
  ScriptedFactory factory_{scripted_descriptor(), scripted_vocabulary_size()};
  std::optional<serve::EngineHandle> engine_;
  std::shared_ptr<serve::ServerState> state_;
  std::unique_ptr<serve::HttpServer> server_;
  // Forward calls of the scripted backend: one per generated token.
  std::atomic<uint64_t> decode_steps_{0};
};

}  // namespace parvelin::testing

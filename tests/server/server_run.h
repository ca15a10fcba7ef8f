// The server program as a child process of a test: parvelin-server-scripted (parvelin-server with
// the scripted backend) started on a loopback port the test picks, with the scripted image.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/scripted_model.h"
#include "server/server_process.h"
#include "support/temp_dir.h"

namespace parvelin::testing {

inline constexpr std::chrono::seconds kPatience{20};

inline std::string chat_body(bool stream, uint64_t max_tokens, const std::string& extra = "") {
  return R"({"model":"scripted/qwen-test","messages":[{"role":"user","content":"hi"}],)"
         R"("max_completion_tokens":)" +
         std::to_string(max_tokens) + (stream ? R"(,"stream":true)" : "") + extra + "}";
}

class ServerRun : public ::testing::Test {
 protected:
  ServerRun() : port_(free_port()), image_(write_scripted_image(dir_.path().string())) {}

  std::unique_ptr<ServerProcess> start(std::vector<std::string> extra, Environment env = {}) {
    std::vector<std::string> args{"--model", image_, "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServerProcess>(PARVELIN_SCRIPTED_SERVER, args, env);
  }

  // Starts the server and waits until the engine is ready.
  std::unique_ptr<ServerProcess> start_ready(std::vector<std::string> extra = {},
                                             Environment env = {}) {
    auto server = start(std::move(extra), std::move(env));
    EXPECT_TRUE(server->wait_for_output("engine ready", kPatience))
        << server->out() << server->err();
    return server;
  }

  TempDir dir_;
  uint16_t port_;
  std::string image_;
};

}  // namespace parvelin::testing

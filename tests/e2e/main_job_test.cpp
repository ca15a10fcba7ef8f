// The README's main job after its build step: scripts/serve (what scripts/run ends in) writes the
// demo image, starts parvelin-server on it, and the official openai npm client reads a reply;
// Ctrl-C then ends the server. The whole path has a time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "e2e/tiny_models.h"
#include "support/time_limits.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(MainJob, ServesTheDemoModelToTheOfficialOpenAiClientUntilCtrlC) {
  const fs::path npm = fs::path(PARVELIN_SOURCE_DIR) / "tests/server/npm";
  if (!fs::exists(npm / "node_modules/openai") || !fs::exists("/usr/bin/node")) {
    GTEST_SKIP() << "the openai npm package is not installed (scripts/setup installs it)";
  }
  const auto started = std::chrono::steady_clock::now();
  const uint16_t port = free_port();
  ServerProcess job("/bin/bash", {(fs::path(PARVELIN_SOURCE_DIR) / "scripts/serve").string(),
                                  PARVELIN_BINARY_DIR, "--port", std::to_string(port)});
  ASSERT_TRUE(job.wait_for_output("engine ready", 120s)) << job.out() << job.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  EXPECT_NE(job.out().find("Address: " + base), std::string::npos) << job.out();
  EXPECT_NE(job.out().find("curl -s " + base + "/chat/completions"), std::string::npos);
  EXPECT_NE(job.out().find("replies are noise"), std::string::npos);

  // The client sends no key: the demo server needs none.
  ServerProcess client("/usr/bin/node", {(npm / "openai_client.mjs").string(), base, "none"});
  ASSERT_EQ(client.wait_exit(90s), 0) << client.err();
  const std::string seen = client.out();
  // Random weights may end a reply on a stop token before the limit: either reason is a reply.
  const nlohmann::json reply = nlohmann::json::parse(seen);
  EXPECT_EQ(reply["models"].size(), 1u) << seen;
  EXPECT_TRUE(reply["content"].is_string()) << seen;
  EXPECT_THAT(reply["finish_reason"].get<std::string>(), ::testing::AnyOf("length", "stop"));
  EXPECT_THAT(reply["stream_finish_reason"].get<std::string>(), ::testing::AnyOf("length", "stop"));
  EXPECT_GE(reply["stream_usage"]["completion_tokens"].get<int>(), 1) << seen;

  job.signal(SIGINT);
  EXPECT_EQ(job.wait_exit(30s), 0) << job.err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, scaled_limit(240s));
}

}  // namespace
}  // namespace parvelin::testing

// The server program end to end: the test program parvelin-server-scripted is parvelin-server with
// the scripted backend, run as a child process on loopback ports the tests pick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <fstream>
#include <thread>

#include "serve/http_test_client.h"
#include "server/raw_connection.h"
#include "server/scripted_model.h"
#include "server/server_run.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
using serve::testing::TestClient;
namespace http = boost::beast::http;

const std::string kProgram = PARVELIN_SCRIPTED_SERVER;

// The status of one chat completion on a fresh connection.
unsigned chat_status(uint16_t port, const std::string& body) {
  TestClient client(port);
  return client.send(http::verb::post, "/v1/chat/completions",
                     {{"content-type", "application/json"}}, body)
      .result_int();
}

TEST_F(ServerRun, ListensWhileLoadingThenServesAChatCompletionAndStopsOnSigterm) {
  auto server = start({}, {{"PARVELIN_SCRIPTED_LOAD_DELAY_MS", "600"}});
  ASSERT_TRUE(server->wait_for_output("server listening while model loads", kPatience))
      << server->err();
  EXPECT_NE(server->out().find("addr=\"127.0.0.1:" + std::to_string(port_) + "\""),
            std::string::npos);
  {
    TestClient client(port_);
    auto loading = client.send(http::verb::get, "/readyz");
    EXPECT_EQ(loading.result_int(), 503);
  }
  ASSERT_TRUE(server->wait_for_output("engine ready", kPatience));
  const std::string out = server->out();
  EXPECT_NE(out.find("INFO engine ready model=\"" + image_ +
                     "\" model_family=\"qwen35moe\" vocabulary_size=" +
                     std::to_string(scripted_vocabulary_size()) + " context_window_tokens=4096"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN GPU device nodes were not checked: the GPU is emulated"),
            std::string::npos);
  EXPECT_NE(out.find("gpu_architecture=\"gfx1152:emulated\""), std::string::npos) << out;

  TestClient client(port_);
  EXPECT_EQ(client.send(http::verb::get, "/readyz").result_int(), 200);
  auto reply = client.send(http::verb::post, "/v1/chat/completions",
                           {{"content-type", "application/json"}}, chat_body(false, 4));
  EXPECT_EQ(reply.result_int(), 200) << reply.body();
  EXPECT_NE(reply.body().find(R"("id":"chatcmpl-)"), std::string::npos) << reply.body();
  EXPECT_NE(reply.body().find(R"("content":"xxx")"), std::string::npos) << reply.body();

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(kPatience), 0) << server->err();
  EXPECT_NE(server->out().find("INFO shutdown signal received"), std::string::npos);
  EXPECT_EQ(server->err(), "");
}

TEST_F(ServerRun, SigtermEndsARunningStreamWithTheShutdownErrorAndDone) {
  auto server = start_ready({}, {{"PARVELIN_SCRIPTED_TOKEN_DELAY_MS", "20"}});
  RawConnection stream(port_);
  ASSERT_TRUE(stream.connected());
  stream.post_chat(chat_body(true, 4000));
  ASSERT_TRUE(stream.read_until(R"("content":"x")")) << stream.received();

  server->signal(SIGTERM);
  const std::string& body = stream.read_to_end();
  EXPECT_NE(body.find(R"(data: {"error":{"code":"generation_error","message":"server is shutting down","type":"server_error"}})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("data: [DONE]"), std::string::npos);
  EXPECT_EQ(server->wait_exit(kPatience), 0) << server->err();
  EXPECT_NE(server->out().find("shutdown signal received"), std::string::npos);
}

// The stream's task, still running while its client leaves, must be over before the process
// exits and tears down what it logs to.
TEST_F(ServerRun, SigtermWhileAStreamsClientIsClosingExitsCleanly) {
  auto server = start_ready({}, {{"PARVELIN_SCRIPTED_TOKEN_DELAY_MS", "20"}});
  RawConnection stream(port_);
  ASSERT_TRUE(stream.connected());
  stream.post_chat(chat_body(true, 4000));
  ASSERT_TRUE(stream.read_until(R"("content":"x")")) << stream.received();
  stream.close();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(kPatience), 0) << server->err();
  EXPECT_EQ(server->err(), "");
}

TEST_F(ServerRun, SignalDuringASlowLoadRefusesConnectionsAndExitsAfterTheLoad) {
  auto server = start({}, {{"PARVELIN_SCRIPTED_LOAD_DELAY_MS", "2500"}});
  ASSERT_TRUE(server->wait_for_output("server listening while model loads", kPatience));
  server->signal(SIGINT);
  ASSERT_TRUE(server->wait_for_output("shutdown signal received", kPatience));
  // The listener closes at once; the process waits for the load.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(RawConnection(port_).connected());
  EXPECT_EQ(server->out().find("engine ready"), std::string::npos);
  EXPECT_TRUE(server->running());
  server->signal(SIGTERM);  // a second signal changes nothing
  EXPECT_EQ(server->wait_exit(kPatience), 0) << server->err();
  EXPECT_NE(server->out().find("engine ready"), std::string::npos);
}

TEST_F(ServerRun, FailedLoadEndsTheProcessWithItsTextAndNoSignal) {
  auto server = start({}, {{"PARVELIN_SCRIPTED_LOAD_ERROR", "weights went missing"}});
  EXPECT_EQ(server->wait_exit(kPatience), 1);
  EXPECT_EQ(server->err(), "Error: weights went missing\n");
  EXPECT_NE(server->out().find("server listening while model loads"), std::string::npos);
  EXPECT_EQ(server->out().find("shutdown signal received"), std::string::npos);
}

TEST_F(ServerRun, PortInUseFailsAfterThePreflightNamingTheAddress) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  auto server = start({});
  EXPECT_EQ(server->wait_exit(kPatience), 1);
  close(holder);
  EXPECT_EQ(server->err(), "Error: binding 127.0.0.1:" + std::to_string(port_) +
                               "\n\nCaused by:\n    Address already in use (os error 98)\n");
  EXPECT_NE(server->out().find("native runtime ready"), std::string::npos);
}

TEST_F(ServerRun, NonLoopbackHostWithoutAKeyIsWarnedAbout) {
  auto server = start_ready({"--host", "0.0.0.0"});
  EXPECT_NE(server->out().find("WARN binding a non-loopback address without an API key "
                               "host=\"0.0.0.0\""),
            std::string::npos)
      << server->out();
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(kPatience), 0);
}

TEST_F(ServerRun, EmptyOrBlankApiKeyIsRefusedBeforeTheModelIsLookedAt) {
  for (const char* key : {"", "   "}) {
    ServerProcess server(kProgram, {"--port", std::to_string(port_)},
                         {{"PARVELIN_API_KEY", key}});
    EXPECT_EQ(server.wait_exit(kPatience), 1);
    EXPECT_EQ(server.err(),
              "Error: --api-key/PARVELIN_API_KEY must not be empty or whitespace-only\n");
  }
}

TEST_F(ServerRun, InspectionPrintsTheReportWithoutTouchingTheDevice) {
  auto server = start({"--inspect-model"});
  EXPECT_EQ(server->wait_exit(kPatience), 0) << server->err();
  const uint64_t size = std::filesystem::file_size(image_);
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%.1f", static_cast<double>(size) / 1048576.0);
  EXPECT_EQ(server->out(),
            "Model: scripted/qwen-test\nPath: " + image_ + "\nSize: " + size_text +
                " MiB\nFormat: GGUF v3, PARVELIN v1, expert slab v4, "
                "qwen35moe-rocmfp4-runtime-v1\nShape: 2 blocks, 2 MoE rows, 2/4 routed experts "
                "(ROCmFP4_FAST)\nChat template: bundled-scripted/qwen-test-v1\n");
  EXPECT_EQ(server->err(), "");
}

// The official OpenAI client (installed by scripts/setup) against the server, with a key.
TEST_F(ServerRun, OfficialOpenAiClientListsCompletesAndStreamsWithUsage) {
  const std::filesystem::path npm = std::filesystem::path(PARVELIN_SOURCE_DIR) / "tests/server/npm";
  if (!std::filesystem::exists(npm / "node_modules/openai") ||
      !std::filesystem::exists("/usr/bin/node")) {
    GTEST_SKIP() << "the openai npm package is not installed (scripts/setup installs it)";
  }
  auto server = start_ready({"--api-key", "sk-test"});
  ServerProcess client("/usr/bin/node",
                       {(npm / "openai_client.mjs").string(),
                        "http://127.0.0.1:" + std::to_string(port_) + "/v1", "sk-test"});
  ASSERT_EQ(client.wait_exit(kPatience), 0) << client.err();
  const std::string seen = client.out();
  EXPECT_NE(seen.find(R"("models":["scripted/qwen-test"])"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("id":"chatcmpl-)"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("content":"xxxx","finish_reason":"length")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("streamed":"xxxxx","stream_finish_reason":"length")"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find(R"("completion_tokens":6)"), std::string::npos) << seen;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(kPatience), 0);
}

// 64 clients at once against a queue of four: every answer is 200 or 429, none hangs; clients that
// go away mid-stream free the worker for the next request; memory returns to the idle level.
TEST_F(ServerRun, BurstOfClientsGetsAnswersOrQueueFullAndDisconnectsFreeTheWorker) {
  auto server =
      start_ready({"--queue-depth", "4"}, {{"PARVELIN_SCRIPTED_TOKEN_DELAY_MS", "5"}});
  ASSERT_EQ(chat_status(port_, chat_body(false, 8)), 200u);
  std::this_thread::sleep_for(300ms);
  const uint64_t idle_kib = server->rss_kib();

  constexpr int kClients = 64;
  std::vector<int> statuses(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        statuses[i] = static_cast<int>(chat_status(port_, chat_body(i % 2, 8)));
      } catch (const std::exception&) {
        statuses[i] = -1;  // no answer in time, or the connection broke
      }
    });
  }
  for (auto& t : clients) t.join();
  int ok = 0, full = 0;
  for (int status : statuses) {
    EXPECT_TRUE(status == 200 || status == 429) << status;
    ok += status == 200;
    full += status == 429;
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(full, 0);

  for (int i = 0; i < 3; ++i) {
    RawConnection stream(port_);
    stream.post_chat(chat_body(true, 4000));
    ASSERT_TRUE(stream.read_until(R"("content":"x")"))
        << "stream " << i << " never started: " << stream.received();
  }
  EXPECT_EQ(chat_status(port_, chat_body(false, 8)), 200u);

  std::this_thread::sleep_for(500ms);
  const uint64_t after_kib = server->rss_kib();
  std::printf("resident memory: idle %llu KiB, after the burst %llu KiB\n",
              static_cast<unsigned long long>(idle_kib),
              static_cast<unsigned long long>(after_kib));
  RecordProperty("idle_rss_kib", std::to_string(idle_kib));
  RecordProperty("after_burst_rss_kib", std::to_string(after_kib));
  // Thread stacks and per-connection buffers are returned; allocator caches may keep a little.
  EXPECT_LE(after_kib, idle_kib + 16 * 1024);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(kPatience), 0) << server->err();
}

}  // namespace
}  // namespace parvelin::testing

// Soak run of the server program (not part of the test suite; run by hand):
//   parvelin-server-soak [seconds=600] [clients=32]
// Starts parvelin-server-scripted on loopback, lets `clients` threads send a mix of plain and
// streaming completions (some streams abandoned half way, some requests refused) for `seconds`,
// and prints the server's anonymous resident memory before and after, with the answers counted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "serve/http_test_client.h"
#include "server/raw_connection.h"
#include "server/scripted_model.h"
#include "server/server_process.h"
#include "support/temp_dir.h"

namespace {

using namespace parvelin::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;

std::string chat_body(bool stream, int max_tokens, const std::string& extra = "") {
  return R"({"messages":[{"role":"user","content":"soak"}],"max_completion_tokens":)" +
         std::to_string(max_tokens) + (stream ? R"(,"stream":true)" : "") + extra + "}";
}

struct Tally {
  uint64_t plain = 0, streamed = 0, abandoned = 0, refused = 0, queue_full = 0, failed = 0;
};

// One client: a kept-alive connection for plain requests, a fresh one per stream.
Tally run_client(uint16_t port, Clock::time_point until, unsigned seed) {
  Tally tally;
  std::mt19937 random(seed);
  std::unique_ptr<parvelin::serve::testing::TestClient> keep;
  while (Clock::now() < until) {
    const unsigned kind = random() % 10;
    try {
      if (kind < 4) {
        if (!keep) keep = std::make_unique<parvelin::serve::testing::TestClient>(port);
        const auto reply = keep->send(http::verb::post, "/v1/chat/completions",
                                      {{"content-type", "application/json"}},
                                      chat_body(false, 8 + static_cast<int>(random() % 24)));
        if (reply.result_int() == 200) ++tally.plain;
        else if (reply.result_int() == 429) ++tally.queue_full;
        else ++tally.failed;
      } else if (kind < 8) {
        RawConnection stream(port);
        stream.post_chat(chat_body(true, 8 + static_cast<int>(random() % 40)));
        const std::string& all = stream.read_to_end();
        if (all.find("data: [DONE]") != std::string::npos) ++tally.streamed;
        else if (all.find(" 429 ") != std::string::npos) ++tally.queue_full;
        else ++tally.failed;
      } else if (kind < 9) {
        RawConnection stream(port);
        stream.post_chat(chat_body(true, 4000));
        if (stream.read_until(R"("content":"x")")) ++tally.abandoned;
        else if (stream.received().find(" 429 ") != std::string::npos) ++tally.queue_full;
        else ++tally.failed;
      } else {
        RawConnection bad(port);
        bad.post_chat(chat_body(false, 8, R"(,"n":2)"));
        if (bad.read_until("invalid_request")) ++tally.refused;
        else ++tally.failed;
      }
    } catch (const std::exception&) {
      keep.reset();
      ++tally.failed;
    }
  }
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 32;
  TempDir dir;
  const std::string image = write_scripted_image(dir.path().string());
  const uint16_t port = free_port();
  ServerProcess server(PARVELIN_SCRIPTED_SERVER,
                       {"--model", image, "--port", std::to_string(port), "--queue-depth", "64"},
                       {{"PARVELIN_SCRIPTED_TOKEN_DELAY_MS", "1"}});
  if (!server.wait_for_output("engine ready", 60s)) {
    std::fprintf(stderr, "server did not get ready:\n%s\n", server.err().c_str());
    return 1;
  }
  // Warm up every path with as many clients, so that what the allocator keeps once (an arena per
  // thread that ran at the same time) is counted before.
  const auto run_all = [&](Clock::time_point until, std::vector<Tally>& tallies) {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        tallies[static_cast<size_t>(i)] =
            run_client(port, until, static_cast<unsigned>(100 + i) * (tallies.size() + 1));
      });
    }
    for (auto& thread : threads) thread.join();
  };
  std::vector<Tally> warm_up(static_cast<size_t>(clients));
  run_all(Clock::now() + 10s, warm_up);
  std::this_thread::sleep_for(3s);
  const uint64_t before = server.anon_rss_kib();
  const uint64_t rss_before = server.rss_kib();

  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<Tally> tallies(static_cast<size_t>(clients));
  run_all(until, tallies);
  std::this_thread::sleep_for(3s);
  const uint64_t after = server.anon_rss_kib();
  const uint64_t rss_after = server.rss_kib();

  Tally total;
  for (const Tally& t : tallies) {
    total.plain += t.plain;
    total.streamed += t.streamed;
    total.abandoned += t.abandoned;
    total.refused += t.refused;
    total.queue_full += t.queue_full;
    total.failed += t.failed;
  }
  std::printf("soak: %d s, %d clients\n", seconds, clients);
  std::printf("answers: plain %llu, streamed %llu, abandoned streams %llu, refused (n=2) %llu, "
              "queue full %llu, failed %llu\n",
              static_cast<unsigned long long>(total.plain),
              static_cast<unsigned long long>(total.streamed),
              static_cast<unsigned long long>(total.abandoned),
              static_cast<unsigned long long>(total.refused),
              static_cast<unsigned long long>(total.queue_full),
              static_cast<unsigned long long>(total.failed));
  std::printf("anonymous RSS: before %llu KiB, after %llu KiB, change %+lld KiB\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
              static_cast<long long>(after) - static_cast<long long>(before));
  std::printf("total RSS: before %llu KiB, after %llu KiB\n",
              static_cast<unsigned long long>(rss_before),
              static_cast<unsigned long long>(rss_after));
  server.signal(SIGTERM);
  const auto status = server.wait_exit(30s);
  return status == 0 && total.failed == 0 ? 0 : 1;
}

// The three programs on the tiny image of every family: the server answers a plain and a
// streamed chat completion, the benchmark writes its table and JSON report, the perplexity
// program scores a slice of its corpus under two cache-aware-routing settings. Few tokens each:
// the emulated device is slow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/text.h"
#include "e2e/http_post.h"
#include "e2e/tiny_models.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLoadPatience = 120s;
constexpr auto kRunLimit = 180s;

std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TinyModelPrograms : public ::testing::TestWithParam<std::string> {
 protected:
  const TinyModel& model() const { return tiny_model(GetParam()); }
};

TEST_P(TinyModelPrograms, ServerAnswersPlainAndStreamedChatCompletions) {
  const uint16_t port = free_port();
  auto server = start_program(Program::Server, model(),
                              {"--port", std::to_string(port), "--context-size", "256"});
  ASSERT_TRUE(server->wait_for_output("engine ready", kLoadPatience))
      << server->out() << server->err();

  const std::string ask = R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":3)";
  const HttpAnswer plain = http_post(port, "/v1/chat/completions", ask + "}", 120s);
  ASSERT_EQ(plain.status, 200u) << plain.body;
  const json reply = json::parse(plain.body);
  EXPECT_EQ(reply["object"], "chat.completion");
  EXPECT_TRUE(reply["choices"][0]["message"]["content"].is_string()) << plain.body;
  // Random weights may well end the reply on a stop token before the limit.
  EXPECT_THAT(reply["choices"][0]["finish_reason"].get<std::string>(),
              ::testing::AnyOf("length", "stop"));
  const int generated = reply["usage"]["completion_tokens"].get<int>();
  EXPECT_TRUE(generated >= 1 && generated <= 3) << plain.body;

  const HttpAnswer streamed = http_post(port, "/v1/chat/completions",
                                        ask + R"(,"stream":true})", 120s);
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  EXPECT_NE(streamed.body.find(R"("object":"chat.completion.chunk")"), std::string::npos)
      << streamed.body;
  EXPECT_NE(streamed.body.find(R"("finish_reason":")"), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(30s), 0) << server->err();
}

TEST_P(TinyModelPrograms, BenchWritesItsTableAndJsonReport) {
  const std::filesystem::path report = scratch_dir() / (GetParam() + "-bench.json");
  const ProgramRun run = run_to_end(
      start_program(Program::Bench, model(),
                    {"--prompt-tokens", "32", "--generation-tokens", "3", "--warmup-iterations",
                     "0", "--iterations", "1", "--skip-smoke-test", "--ctx-size", "128",
                     "--show-output", "--json", report.string()}),
      kRunLimit);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("| family | prompt | generation mean |"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| " + model().family + " | 32 | 3.00 |"), std::string::npos) << run.out;

  const std::string text = read_text(report);
  EXPECT_TRUE(is_valid_utf8(text)) << text;
  const json r = json::parse(text);
  EXPECT_EQ(keys_of(r),
            (std::set<std::string>{"schema_version", "status", "failure", "tool_version",
                                   "created_unix_ms", "dry_run", "model", "runtime_linkage",
                                   "family", "backend_id", "architecture", "quantization_profile",
                                   "gguf_version", "pack_version", "model_fingerprint", "build",
                                   "runtime", "runtime_error", "loaded_context_tokens",
                                   "effective_config", "benchmark", "smoke_tests", "cases"}));
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["family"], model().family);
  ASSERT_EQ(r["cases"].size(), 1u);
  const json& c = r["cases"][0];
  EXPECT_EQ(keys_of(c), (std::set<std::string>{"requested_prompt_tokens", "actual_prompt_tokens",
                                               "requested_generation_tokens", "samples",
                                               "summary"}));
  EXPECT_EQ(c["actual_prompt_tokens"], 32);
  ASSERT_EQ(c["samples"].size(), 1u);
  EXPECT_EQ(keys_of(c["samples"][0]),
            (std::set<std::string>{"iteration", "prefill_mode", "prefill", "generation",
                                   "stopped_on_token", "output"}));
  EXPECT_NE(run.out.find("--- generated output (iteration 1) ---\n" +
                         c["samples"][0]["output"].get<std::string>() + "\n"),
            std::string::npos)
      << run.out;
  const json& generation = c["samples"][0]["generation"];
  EXPECT_EQ(generation["tokens"], 3);
  EXPECT_GT(generation["tokens_per_second"].get<double>(), 0.0);
  EXPECT_EQ(keys_of(generation["cache"]),
            (std::set<std::string>{"hits", "misses", "car_substitutions", "car_nvme_avoided"}));
  EXPECT_EQ(keys_of(c["summary"]), (std::set<std::string>{"sample_count", "prefill", "generation"}));
}

TEST_P(TinyModelPrograms, PplScoresACorpusSliceUnderTwoCarSettings) {
  const std::filesystem::path lines = scratch_dir() / (GetParam() + "-ppl.jsonl");
  const ProgramRun run = run_to_end(
      start_program(Program::Ppl, model(),
                    {"--ppl-ctx", "64", "--ppl-chunks", "1", "--config", "exact:car=1",
                     "--config", "car-0.70:car=0.7", "--jsonl", lines.string()}),
      kRunLimit);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("| config | car | ppl | delta |"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| exact | 1.000 | "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| car-0.70 | 0.700 | "), std::string::npos) << run.out;

  std::istringstream in(read_text(lines));
  std::vector<json> records;
  for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  const char* names[] = {"exact", "car-0.70"};
  for (size_t i = 0; i < records.size(); ++i) {
    const json& r = records[i];
    EXPECT_EQ(keys_of(r), (std::set<std::string>{"identity", "config", "status", "error", "stats",
                                                 "cache"}));
    EXPECT_EQ(r["config"]["name"], names[i]);
    EXPECT_EQ(r["status"], "ok") << r["error"];
    EXPECT_EQ(r["identity"]["family_id"], model().family);
    const double ppl = r["stats"]["ppl"].get<double>();
    EXPECT_TRUE(std::isfinite(ppl) && ppl > 1.0) << ppl;
    EXPECT_GT(r["stats"]["scored_tokens"].get<int>(), 0);
  }
  // Exact routing never substitutes an expert.
  EXPECT_EQ(records[0]["cache"]["car_substitutions"], 0);
}

INSTANTIATE_TEST_SUITE_P(Families, TinyModelPrograms, ::testing::ValuesIn(tiny_model_names()),
                         [](const auto& info) {
                           // Test names allow letters, digits and '_' only.
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace parvelin::testing

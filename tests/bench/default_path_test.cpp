// The benchmark's default road, in process, on the scripted Qwen3.5-MoE image: the scripted
// backend answers each prefill with a fixed reply (byte tokens, then the end-of-turn marker), so
// the coherence checks pass or fail as a case wants and every line, report and exit status of the
// run can be read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backends/registry.h"
#include "bench/driver.h"
#include "common/text.h"
#include "server/scripted_model.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace parvelin::bench {
namespace {

using nlohmann::json;

constexpr const char* kMathPasses = "The answer is 374.";
constexpr const char* kHaikuPasses = "Blue ocean waves\nroll under the moon\nsalt wind sings";
// A cut character: the last two bytes begin a three-byte one.
constexpr const char* kCutReply = "ok \xE4\xB8";
constexpr const char* kReplacement = "\xEF\xBF\xBD";

TokenId token_of(std::string_view text) {
  const std::vector<std::string> vocabulary = testing::scripted_vocabulary();
  for (size_t id = 256; id < vocabulary.size(); ++id) {
    if (vocabulary[id] == text) return static_cast<TokenId>(id);
  }
  ADD_FAILURE() << "no token " << text;
  return 0;
}

// Replies in prefill order; the last one answers every later prefill. A reply is its bytes as
// byte tokens, then the end-of-turn marker for as long as decoding goes on.
void script_replies(testing::BackendScript& script, std::vector<std::string> replies) {
  struct State {
    std::vector<std::string> replies;
    size_t prefills = 0;
    size_t prompt_length = 0;
    bool fresh = false;
  };
  auto state = std::make_shared<State>(State{std::move(replies)});
  const TokenId end_of_turn = token_of("<|im_end|>");
  script.on_prefill = [state] {
    ++state->prefills;
    state->fresh = true;
  };
  script.next = [state, end_of_turn](const std::vector<TokenId>& held) {
    if (state->fresh) {
      state->prompt_length = held.size();
      state->fresh = false;
    }
    const std::string& reply = state->replies[std::min(state->prefills, state->replies.size()) - 1];
    const size_t k = held.size() - state->prompt_length;
    return k < reply.size() ? TokenId{static_cast<unsigned char>(reply[k])} : end_of_turn;
  };
}

class ProbeFailingFactory : public testing::ScriptedFactory {
 public:
  using ScriptedFactory::ScriptedFactory;
  EngineResult<RuntimeProbe> probe(int32_t) const override {
    return unexpected(NativeEngineError::untyped("no device found"));
  }
};

// Standard output and error of the program while alive.
class CapturedStreams {
 public:
  CapturedStreams()
      : out_(std::cout.rdbuf(out_text_.rdbuf())), err_(std::cerr.rdbuf(err_text_.rdbuf())) {}
  ~CapturedStreams() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  std::string out() const { return out_text_.str(); }
  std::string err() const { return err_text_.str(); }

 private:
  std::ostringstream out_text_, err_text_;
  std::streambuf* out_;
  std::streambuf* err_;
};

// Whether `text` holds `parts` in this order.
::testing::AssertionResult holds_in_order(const std::string& text,
                                          const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in order): " << part << "\nin:\n" << text;
    }
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

// The report read as a strict reader would: valid UTF-8, one JSON document.
json read_report(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_TRUE(is_valid_utf8(text.str()));
  return json::parse(text.str());
}

TEST(BenchDefaultPath, LinesReportAndStatusOfEachWayARunEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> replies;
    bool probe_fails = false;
    bool forward_fails = false;
    int status;
    std::vector<std::string> err;  // in order
    std::vector<std::string> out;  // in order
    std::vector<std::string> not_out;
    // Report checks; no report is expected when `report_status` is empty.
    std::string report_status;
    std::string failure_stage;
    size_t smoke_results = 0;
    size_t cases = 0;
  };
  const std::string measured = "--prompt-tokens=32";
  const std::vector<std::string> small = {measured, "--generation-tokens=5",
                                          "--warmup-iterations=0", "--iterations=1"};
  const auto with = [&small](std::vector<std::string> more) {
    more.insert(more.begin(), small.begin(), small.end());
    return more;
  };
  const Case cases[] = {
      {"coherence passes, the case runs and the report is written",
       with({"--show-output"}),
       {kMathPasses, kHaikuPasses, kCutReply},
       false,
       false,
       0,
       {"PARVELIN benchmark\n", "  family:  qwen35moe\n",
        "  measured: prompt=[32], generation=5, warmup=0, iterations=1, thinking=off\n",
        "  smoke:   2 check(s)\n",
        "    reasoning-math: expect \"374\", max 640 steps, thinking=on, lines=None\n",
        "    ocean-haiku: expect \"ocean\", max 96 steps, thinking=off, lines=Some(3)\n",
        "  preset:  ", "  loaded engine context: 4096 tokens\n",
        "\n== coherence check reasoning-math: ",
        "coherence check \"reasoning-math\" passed in 18 generated token(s) (1 non-empty "
        "line(s))\n",
        "coherence check \"ocean-haiku\" passed in 52 generated token(s) (3 non-empty line(s))\n",
        "\n== measured case: prompt=32 tokens, generation=5 steps, thinking=off ==\n",
        "  iteration 1/1 ...\n", "wrote benchmark report to "},
       {"\n--- reasoning-math output ---\nThe answer is 374.\n--- end reasoning-math output ---\n",
        "\n--- ocean-haiku output ---\n" + std::string(kHaikuPasses) +
            "\n--- end ocean-haiku output",
        "\n--- generated output (iteration 1) ---\nok " + std::string(kReplacement) + "\n\n",
        "| qwen35moe | 32 | 5.00 |"},
       {},
       "completed",
       "",
       2,
       1},
      {"smoke-only ends after the suite",
       with({"--smoke-only"}),
       {kMathPasses, kHaikuPasses},
       false,
       false,
       0,
       {"  smoke:   2 check(s), smoke-only\n", "coherence check \"ocean-haiku\" passed in ",
        "wrote smoke-test report to "},
       {"--- end ocean-haiku output ---\n",
        "smoke-only run complete; performance benchmarks were not started\n"},
       {"| family |", "== measured case"},
       "completed",
       "",
       2,
       0},
      {"a failing coherence check leaves a failed report",
       small,
       {"The answer is 375 \xE4"},
       false,
       false,
       1,
       {"\n== coherence check reasoning-math: ", "wrote failed benchmark report to ",
        "Error: coherence check reasoning-math failed: marker 374 passed=false, expected lines "
        "None, actual lines 1; aborting before benchmarks\n"},
       {"\n--- reasoning-math output ---\nThe answer is 375 " + std::string(kReplacement) +
        "\n--- end reasoning-math output ---\n"},
       {"ocean-haiku output", "| family |"},
       "failed",
       "smoke_predicate",
       1,
       0},
      {"a measured stage failure leaves a failed report",
       with({"--skip-smoke-test"}),
       {kCutReply},
       false,
       true,
       1,
       {"  smoke:   disabled\n", "\ncoherence suite skipped by --skip-smoke-test\n",
        "\n== measured case: prompt=32 tokens, generation=5 steps, thinking=off ==\n",
        "wrote failed benchmark report to ", "Error: device lost\n"},
       {},
       {"| family |"},
       "failed",
       "measured_execution",
       0,
       0},
      {"a failed device probe stops before loading, without a report",
       small,
       {kMathPasses},
       true,
       false,
       1,
       {"  runtime: unavailable (no device found)\n",
        "Error: native runtime preflight failed: no device found\n"},
       {},
       {"coherence check"},
       "",
       "",
       0,
       0},
  };

  testing::TempDir dir;
  const std::string image = testing::write_scripted_image(dir.path().string());
  ::unsetenv("PARVELIN_DATA_DIR");
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path report =
        dir.path() / ("report-" + std::to_string(++serial) + ".json");
    std::unique_ptr<testing::ScriptedFactory> factory =
        c.probe_fails ? std::make_unique<ProbeFailingFactory>(testing::scripted_descriptor(),
                                                              testing::scripted_vocabulary_size())
                      : std::make_unique<testing::ScriptedFactory>(
                            testing::scripted_descriptor(), testing::scripted_vocabulary_size());
    script_replies(*factory->script, c.replies);
    if (c.forward_fails) {
      factory->script->forward_error =
          NativeEngineError::of(NativeErrorKind::ExecutionFailed, "device lost");
    }
    // The compiled entries of the other families stay, as the program checks every family has
    // one; the scripted one takes the Qwen3.5-MoE entry's place.
    std::vector<const BackendFactory*> registry = {factory.get()};
    for (const BackendFactory* entry : backend_registry()) {
      if (entry->descriptor().model_family != factory->descriptor().model_family) {
        registry.push_back(entry);
      }
    }

    std::vector<std::string> args = {"parvelin-bench",    "--model", image,
                                     "--no-freq-profile", "--json",  report.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    int status = -1;
    std::string out, err;
    {
      CapturedStreams streams;
      status = program_main(static_cast<int>(argv.size()), argv.data(), registry);
      out = streams.out();
      err = streams.err();
    }

    EXPECT_EQ(status, c.status) << err;
    EXPECT_TRUE(holds_in_order(err, c.err));
    EXPECT_TRUE(holds_in_order(out, c.out));
    for (const std::string& absent : c.not_out) {
      EXPECT_EQ(out.find(absent), std::string::npos) << absent;
    }
    if (c.report_status.empty()) {
      EXPECT_FALSE(std::filesystem::exists(report));
      continue;
    }
    EXPECT_TRUE(err.find("report to " + report.string() + "\n") != std::string::npos) << err;
    ASSERT_TRUE(std::filesystem::exists(report));
    const json r = read_report(report);
    EXPECT_EQ(r["status"], c.report_status);
    if (c.failure_stage.empty()) {
      EXPECT_TRUE(r["failure"].is_null());
    } else {
      EXPECT_EQ(r["failure"]["stage"], c.failure_stage);
    }
    EXPECT_EQ(r["smoke_tests"].size(), c.smoke_results);
    EXPECT_EQ(r["cases"].size(), c.cases);
    // Every generated text in the report is the text shown, a cut character as U+FFFD.
    for (const json& smoke : r["smoke_tests"]) {
      EXPECT_NE(out.find(smoke["output"].get<std::string>()), std::string::npos) << smoke;
    }
    for (const json& measured_case : r["cases"]) {
      EXPECT_EQ(measured_case["samples"][0]["output"], "ok " + std::string(kReplacement));
    }
  }
}

}  // namespace
}  // namespace parvelin::bench

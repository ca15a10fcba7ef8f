/*
 * Tests how benchmark reports are encoded and written. encode_json_report produces a
 * pretty-printed document with a fixed key order, environment entries sorted by name, and null for
 * absent values. write_json_report refuses a model path that is not valid UTF-8 before creating
 * any file, and it reports a missing directory as an error. write_failed_report adds a failure
 * block and prints a notice to the given stream, and it does nothing without a path. Further tests
 * fix the wording of coherence_failure_message and error_chain_text.
 */
#include "bench/bench_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace parvelin::bench {
namespace {
namespace fs = std::filesystem;

// With the smoke test skipped and a natural prompt chosen, the report gets a single null prompt
// target and disabled smoke checks.
BenchReport dry_run_report() {
  Args args;
  args.skip_smoke_test = true;
  args.natural_prompt = true;
  BenchReport r;
  r.created_unix_ms = 1700000000000;
  r.dry_run = true;
  r.model = "/models/m.gguf";
  r.family = "qwen35moe";
  r.backend_id = "b";
  r.architecture = "qwen35moe";
  r.quantization_profile = "q";
  r.gguf_version = 3;
  r.model_fingerprint = std::string(64, 'a');
  r.runtime_error = "no device";
  // The variables are inserted out of name order so the encoding can show that it sorts them.
  r.effective_config.environment = {{"DORV_Z", "1"}, {"DORV_A", "2"}};
  r.benchmark.prompt = "p";
  r.benchmark.prompt_targets = prompt_targets(args);
  r.benchmark.smoke_test = smoke_test_settings(args);
  return r;
}

TEST(BenchReportJson, DryRunDocument) {
  std::string json = *encode_json_report(dry_run_report());
  // Each fragment is searched for separately, so other fields may sit between them, but each must
  // match exactly, indentation and newlines included.
  for (const char* part : {
           "{\n  \"schema_version\": 6,\n  \"status\": \"completed\",\n  \"failure\": null,\n"
           "  \"tool_version\": \"2.3.2\",\n  \"created_unix_ms\": 1700000000000,\n"
           "  \"dry_run\": true,\n  \"model\": \"/models/m.gguf\",\n"
           "  \"runtime_linkage\": \"embedded\",\n",
           "  \"pack_version\": null,\n",
           "  \"runtime\": null,\n  \"runtime_error\": \"no device\",\n"
           "  \"loaded_context_tokens\": null,\n",
           "    \"environment\": {\n      \"DORV_A\": \"2\",\n      \"DORV_Z\": \"1\"\n    }\n",
           "    \"prompt_targets\": [\n      null\n    ],\n",
           "      \"enabled\": false,\n      \"only\": false,\n      \"checks\": [\n        {\n"
           "          \"name\": \"reasoning-math\",\n          \"thinking\": true,\n",
           "          \"expected_nonempty_lines\": 3\n        }\n      ]\n",
           "  \"smoke_tests\": [],\n  \"cases\": []\n}",
       }) {
    // On failure this prints the fragment and the whole document.
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n---\n" << json;
  }
  EXPECT_EQ(json.back(), '}');
}

TEST(BenchReportJson, NonUtf8ModelPathIsRefusedAndNothingWritten) {
  BenchReport r = dry_run_report();
  // Byte 0xff is not valid UTF-8.
  r.model = "/models/\xff.gguf";
  // The process id in the name keeps concurrent test runs from sharing a file.
  fs::path out = fs::temp_directory_path() / ("bench_report_" + std::to_string(::getpid()));
  auto written = write_json_report(out, r);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(out));
}

TEST(BenchReportJson, WritesFileAndReportsWriteErrors) {
  fs::path out = fs::temp_directory_path() / ("bench_report_" + std::to_string(::getpid()));
  BenchReport r = dry_run_report();
  std::ostringstream err;
  SmokeCheck check = smoke_test_settings(Args{}).checks[0];
  // A failure at smoke-prompt construction has null prompt-token counts and
  // requested_generation_tokens 640, which comes from the default smoke token budget.
  ASSERT_TRUE(write_failed_report(
      out, r,
      smoke_failure_record(FailureStage::kSmokePromptConstruction, check, std::nullopt, "boom"),
      err));
  EXPECT_EQ(err.str(), "wrote failed benchmark report to " + out.string() + "\n");
  std::stringstream file;
  file << std::ifstream(out).rdbuf();
  EXPECT_NE(file.str().find("  \"status\": \"failed\",\n  \"failure\": {\n"
                            "    \"stage\": \"smoke_prompt_construction\",\n"
                            "    \"error\": \"boom\",\n    \"smoke_check\": \"reasoning-math\",\n"
                            "    \"requested_prompt_tokens\": null,\n"
                            "    \"actual_prompt_tokens\": null,\n"
                            "    \"requested_generation_tokens\": 640\n  },\n"),
            std::string::npos)
      << file.str();
  fs::remove(out);
  // A missing directory fails with a message naming the path.
  auto missing_dir = write_json_report("/nonexistent-dir/r.json", r);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), "writing /nonexistent-dir/r.json");
  std::ostringstream quiet;
  // Without a path, nothing is written or printed and the call still succeeds.
  EXPECT_TRUE(write_failed_report(std::nullopt, r, FailureRecord{}, quiet));
  EXPECT_TRUE(quiet.str().empty());
}

// Every call appends the result to the list, passing results included, and returns a message only
// on failure. The expected line count is written as Some(3) or None, with the actual count after
// it.
TEST(CoherenceFailureMessage, AppendsEveryResultAndWordsFailures) {
  std::vector<SmokeResult> list;
  SmokeResult pass;
  pass.passed = true;
  EXPECT_FALSE(coherence_failure_message(list, pass));
  SmokeResult haiku;
  haiku.name = "ocean-haiku";
  haiku.expected = "ocean";
  haiku.marker_passed = true;
  haiku.expected_nonempty_lines = 3;
  haiku.actual_nonempty_lines = 4;
  EXPECT_EQ(*coherence_failure_message(list, haiku),
            "coherence check ocean-haiku failed: marker ocean passed=true, expected lines "
            "Some(3), actual lines 4; aborting before benchmarks");
  // The list has two entries: the passing result and then the haiku result.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "ocean-haiku");
  SmokeResult math;
  math.name = "reasoning-math";
  math.expected = "374";
  EXPECT_NE(coherence_failure_message(list, math)->find("expected lines None, actual lines 0"),
            std::string::npos);
}

TEST(ErrorChainText, JoinsCauses) {
  // Each cause is appended after ": ", outermost first.
  EXPECT_EQ(error_chain_text(Error("a", Error("b", Error("c")))), "a: b: c");
}

}  // namespace
}  // namespace parvelin::bench

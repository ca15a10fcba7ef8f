/*
 * Tests the case-report helpers. check_sequence_fits compares the loaded context size with prompt
 * plus generation length and catches overflow of that sum. json_number and json_string produce
 * JSON text. print_summary_table writes a Markdown table with one row per case. case_report_json
 * writes one case as indented JSON, with null for absent values and an output key only when output
 * is present.
 */
#include "bench/case_report.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace parvelin::bench {
namespace {

// 64 + 128 = 192 fits a 192-token context exactly, 191 is one short, and the largest size_t plus 1
// overflows before any comparison.
TEST(CheckSequenceFits, ExactFitPassesOneLessFails) {
  EXPECT_TRUE(check_sequence_fits(192, 64, 128));
  EXPECT_EQ(check_sequence_fits(191, 64, 128).error().message(),
            "loaded engine context size 191 is smaller than the 192-token benchmark sequence");
  EXPECT_EQ(check_sequence_fits(10, std::numeric_limits<size_t>::max(), 1).error().message(),
            "prompt + generation length overflows usize");
}

// Whole numbers keep ".0", 1e15 and 0.00001 are written in full while 1e16 and 1.5e-7 use exponent
// form, and NaN and infinity become null.
TEST(JsonText, NumbersAndStrings) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},
      {0.25, "0.25"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {1.5e300, "1.5e300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number(c.value), c.text) << c.value;
  EXPECT_EQ(json_string(std::string("a\"\\\b\t\n\f\r\x01\x7f\xc3\xa9\0", 13)),
            "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\\u0000\"");
}

// Two identical samples. Prefill cache counts {3, 1, 0, 0} show as 75.0 hit% (3 of 4), and
// generation {1, 1, 0, 0} shows as 50.0.
CaseReport one_case(bool with_generation) {
  CaseReport c;
  c.requested_prompt_tokens = 16;
  c.actual_prompt_tokens = 16;
  c.requested_generation_tokens = with_generation ? 4 : 0;
  SampleRecord s;
  s.iteration = 1;
  s.prefill = {16, 0.5, 32.0, {3, 1, 0, 0}};
  if (with_generation) s.generation = PhaseMeasurement{3, 0.25, 12.0, {1, 1, 0, 0}};
  c.samples = {s, s};
  c.summary = *summarize_case(c.samples);
  return c;
}

TEST(SummaryTable, RowsWithAndWithoutGeneration) {
  std::ostringstream out;
  print_summary_table("qwen35moe", {one_case(true), one_case(false)}, out);
  // A case without generation prints a generation mean of 0.00 and a dash in the generation-only
  // columns.
  EXPECT_EQ(out.str(),
            "\n| family | prompt | generation mean | prefill median | generation median | prefill "
            "hit% | generation hit% |\n|---|---:|---:|---:|---:|---:|---:|\n"
            "| qwen35moe | 16 | 3.00 | 32.0 tok/s | 12.00 tok/s | 75.0 | 50.0 |\n"
            "| qwen35moe | 16 | 0.00 | 32.0 tok/s | - | 75.0 | - |\n");
}

TEST(CaseReportJson, PrettyLayoutWithNullsAndOmittedOutput) {
  CaseReport c = one_case(false);
  c.samples.resize(1);
  // Clearing the cache counts and recomputing the summary, and resetting requested_prompt_tokens,
  // makes those fields come out as null.
  c.samples[0].prefill.cache = {};
  c.summary = *summarize_case(c.samples);
  c.requested_prompt_tokens.reset();
  std::string json = case_report_json(c, 0);
  EXPECT_EQ(json.rfind("{\n  \"requested_prompt_tokens\": null,\n  \"actual_prompt_tokens\": 16,\n"
                       "  \"requested_generation_tokens\": 0,\n  \"samples\": [\n    {\n",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find("      \"generation\": null,\n      \"stopped_on_token\": null\n    }\n  ],"),
            std::string::npos)
      << json;
  // With output empty, the output key is left out entirely. Once output is set, it follows
  // stopped_on_token.
  EXPECT_EQ(json.find("\"output\""), std::string::npos);
  EXPECT_NE(json.find("\"seconds\": 0.5,"), std::string::npos);
  EXPECT_NE(json.find("\"tokens_per_second\": 32.0,"), std::string::npos);
  EXPECT_EQ(json.back(), '}');
  c.samples[0].output = "hi";
  EXPECT_NE(case_report_json(c, 0).find("\"stopped_on_token\": null,\n      \"output\": \"hi\""),
            std::string::npos);
}

}  // namespace
}  // namespace parvelin::bench

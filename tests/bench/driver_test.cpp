#include "bench/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backends/registry.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin::bench {
namespace {

TEST(ErrorReportText, CausesAreIndentedOrNumbered) {
  EXPECT_EQ(error_report_text(Error("top")), "Error: top\n");
  EXPECT_EQ(error_report_text(Error("reading preset p", Error("gone\nreally"))),
            "Error: reading preset p\n\nCaused by:\n    gone\n    really\n");
  EXPECT_EQ(error_report_text(Error("a", Error("b", Error("c\nd")))),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n");
}

TEST(BenchMain, ChecksRunBeforeTheModelIsOpened) {
  Args args;
  args.model = "/nonexistent/model.gguf";
  auto r = bench_main(args, backend_registry());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model image does not exist: /nonexistent/model.gguf");
}

}  // namespace
}  // namespace parvelin::bench

namespace parvelin::bench {
namespace {

TEST(BenchMain, DryRunWritesCreatedReportWithoutLoading) {
  testing::TempDir dir;
  testing::SyntheticImage image;
  image.add_identity({"qwen35moe", "qwen35moe-rocmfp4-runtime-v1", "test", 1});
  std::string model = image.write((dir.path() / "m.gguf").string());
  ::unsetenv("PARVELIN_DATA_DIR");
  Args args;
  args.model = model;
  args.dry_run = true;
  args.no_freq_profile = true;
  args.json = dir.path() / "report.json";
  auto r = bench_main(args, backend_registry());
  ASSERT_TRUE(r) << r.error().message();
  std::stringstream file;
  file << std::ifstream(*args.json).rdbuf();
  std::string json = file.str();
  for (const char* part :
       {"\"status\": \"completed\",\n  \"failure\": null,", "\"dry_run\": true,",
        "\"family\": \"qwen35moe\",", "\"loaded_context_tokens\": null,",
        "\"DORV_CTX_SIZE\": \"888\"", "\"smoke_tests\": [],\n  \"cases\": []\n}"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  EXPECT_EQ(json.find("DORV_FREQ_PROFILE"), std::string::npos);
}

}  // namespace
}  // namespace parvelin::bench

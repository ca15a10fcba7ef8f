#include "ppl/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace parvelin::ppl {
namespace {

constexpr const char* kHeader =
    "| config | car | ppl | delta | nll/tok | scored | tok/s | hit% | CAR subs | NVMe avoided | "
    "status |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";

ModelIdentity identity() {
  return ModelIdentity{
      "/m/model.gguf",      "qwen",      "qwen35moe", "qwen35moe", "q4", 3, std::nullopt,
      std::string(64, 'a'), std::nullopt};
}

ResultRow row(const RunConfig& config, const char* status) {
  return ResultRow{identity(), config, status, std::nullopt, std::nullopt, std::nullopt};
}

ResultRow ok_row(const char* name, double ppl, CacheStats cache) {
  RunConfig config;
  config.name = name;
  ResultRow r = row(config, kStatusOk);
  PplStats s;
  s.ppl = ppl;
  s.mean_nll = std::log(ppl);
  s.scored_tokens = 255;
  s.tok_s = 123.45;
  r.stats = s;
  r.cache = cache;
  return r;
}

std::string table(const std::vector<ResultRow>& rows) {
  std::ostringstream out;
  print_ppl_table(rows, out);
  return out.str();
}

TEST(PerplexityTable, DryRunRowsShowDashesInEveryMeasuredColumn) {
  std::vector<ResultRow> rows;
  for (const auto& config : default_config_matrix()) rows.push_back(row(config, kStatusDryRun));
  EXPECT_EQ(table(rows), std::string(kHeader) +
                             "| exact | 1.000 | - | - | - | - | - | - | - | - | dry-run |\n"
                             "| car-0.50 | 0.500 | - | - | - | - | - | - | - | - | dry-run |\n"
                             "| car-0.35 | 0.350 | - | - | - | - | - | - | - | - | dry-run |\n"
                             "| car-0.20 | 0.200 | - | - | - | - | - | - | - | - | dry-run |\n");
  EXPECT_EQ(table({}), kHeader);
  EXPECT_FALSE(any_row_failed(rows));
}

TEST(PerplexityTable, FirstRowWithStatisticsIsTheBaseline) {
  RunConfig failed;
  failed.name = "a|b";
  std::vector<ResultRow> rows{row(failed, kStatusError), ok_row("base", 10.0, {3, 1, 7, 2}),
                              ok_row("up", 10.137, {0, 0, 0, 0}),
                              ok_row("down", 9.975, {1, 2, 0, 0})};
  rows[0].error = "boom";
  EXPECT_EQ(table(rows), std::string(kHeader) +
                             "| a|b | 1.000 | - | - | - | - | - | - | - | - | error |\n"
                             "| base | 1.000 | 10.0000 | +0.00% | 2.3026 | 255 | 123.5 | 75.0 | 7 "
                             "| 2 | ok |\n"
                             "| up | 1.000 | 10.1370 | +1.37% | 2.3162 | 255 | 123.5 | 0.0 | 0 | 0 "
                             "| ok |\n"
                             "| down | 1.000 | 9.9750 | -0.25% | 2.3001 | 255 | 123.5 | 33.3 | 0 "
                             "| 0 | ok |\n");
  EXPECT_TRUE(any_row_failed(rows));
  auto zero = ok_row("zero", 0.0, {});
  auto other = ok_row("other", 2.0, {});
  std::string text = table({zero, other});
  EXPECT_NE(text.find("| zero | 1.000 | 0.0000 | - |"), std::string::npos) << text;
  EXPECT_NE(text.find("| other | 1.000 | 2.0000 | - |"), std::string::npos) << text;
  auto infinite = ok_row("inf", INFINITY, {});
  text = table({ok_row("b", 1.0, {}), infinite});
  EXPECT_NE(text.find("| inf | 1.000 | inf | +inf% |"), std::string::npos) << text;
}

TEST(PerplexityJsonLines, RowsAreCompactObjectsInDeclaredKeyOrder) {
  auto configs = default_config_matrix();
  configs[2].env = {{"B", "1"}, {"A", "x\"y"}};
  auto failed = row(configs[2], kStatusError);
  failed.error = "load failed: cause";
  failed.identity.frequency_profile = "/p/f.bin";
  std::vector<ResultRow> rows{row(configs[0], kStatusDryRun), failed,
                              ok_row("ok", 2.0, {1, 2, 3, 4})};
  rows[2].stats->time_sec = NAN;
  auto text = encode_ppl_jsonl(rows);
  ASSERT_TRUE(text);
  std::string fp(64, 'a');
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line,
            "{\"identity\":{\"model\":\"/m/model.gguf\",\"backend_id\":\"qwen\",\"family_id\":"
            "\"qwen35moe\",\"architecture\":\"qwen35moe\",\"quantization_profile\":\"q4\","
            "\"gguf_version\":3,\"pack_version\":null,\"model_fingerprint\":\"" +
                fp +
                "\",\"frequency_profile\":null},\"config\":{\"name\":\"exact\",\"car_threshold\":"
                "1.0,\"car_warmup\":0,\"car_dampen\":null,\"backfill\":false,\"env\":{}},"
                "\"status\":\"dry-run\",\"error\":null,\"stats\":null,\"cache\":null}");
  std::getline(lines, line);
  auto second = nlohmann::json::parse(line);
  EXPECT_EQ(second["config"]["car_threshold"].dump(), "0.35");
  EXPECT_EQ(second["config"]["env"].dump(), "{\"A\":\"x\\\"y\",\"B\":\"1\"}");
  EXPECT_EQ(second["error"], "load failed: cause");
  EXPECT_EQ(second["identity"]["frequency_profile"], "/p/f.bin");
  std::getline(lines, line);
  auto third = nlohmann::ordered_json::parse(line);
  EXPECT_TRUE(third["stats"]["time_sec"].is_null());
  EXPECT_EQ(third["stats"]["ppl"].dump(), "2.0");
  std::vector<std::string> keys;
  for (auto& [k, v] : third["stats"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ppl", "ppl_error", "mean_nll", "mean_nll_error",
                                            "nll_sum", "nll2_sum", "scored_tokens", "total_tokens",
                                            "chunks_done", "chunks_total", "time_sec", "tok_s"}));
  EXPECT_EQ(third["cache"].dump(),
            "{\"hits\":1,\"misses\":2,\"car_substitutions\":3,\"car_nvme_avoided\":4}");
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);
}

TEST(PerplexityJsonLines, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  auto config = default_config_matrix()[0];
  config.env = {{"DORV_X", "a\xC3"}};
  auto failed = row(config, kStatusError);
  failed.error = "load failed: \xFF";
  auto text = encode_ppl_jsonl({failed});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"error\":\"load failed: \xEF\xBF\xBD\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"DORV_X\":\"a\xEF\xBF\xBD\""), std::string::npos) << *text;
  EXPECT_NO_THROW(nlohmann::json::parse(*text));
}

TEST(PerplexityJsonLines, NonUtf8PathOrUnwritableTargetFailsAndLeavesFileAlone) {
  auto dir = std::filesystem::temp_directory_path() / ("ppl_jsonl_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string target = (dir / "out.jsonl").string();
  std::ofstream(target) << "old";
  auto bad = row(default_config_matrix()[0], kStatusDryRun);
  bad.identity.frequency_profile = "/p/\xff.bin";
  auto result = write_ppl_jsonl(target, {bad});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "path contains invalid UTF-8 characters");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "old");

  std::string missing = (dir / "no/such/out.jsonl").string();
  auto unwritable = write_ppl_jsonl(missing, {row(default_config_matrix()[0], kStatusDryRun)});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "writing " + missing);
  EXPECT_EQ(unwritable.error().cause()->message(), "No such file or directory (os error 2)");

  ASSERT_TRUE(write_ppl_jsonl(target, {row(default_config_matrix()[0], kStatusDryRun)}));
  std::ifstream again(target);
  std::string written((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(written.rfind("{\"identity\":", 0), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parvelin::ppl

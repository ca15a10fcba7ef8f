// The benchmark program's command line, parsed into `Args`. Value checks that need the meaning of
// several options together belong to the run configuration, not here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace parvelin::bench {

inline constexpr const char* kBenchVersion = "2.3.2";

// Run policies, in the order the parser tries and lists them; each names a preset file.
enum class Policy { kBalanced, kExact, kFast, kDemo };

std::string_view policy_name(Policy policy);

inline constexpr const char* kReasoningSmokePrompt =
    "A warehouse starts with 17 boxes, each containing 23 parts. It ships 58 parts, then receives "
    "41 more. How many parts are there now? Work step by step, check the arithmetic, and end with "
    "FINAL: followed by the number.";
inline constexpr const char* kHaikuSmokePrompt =
    "Write a haiku about the ocean. Output only the poem, with exactly three non-empty lines and "
    "no title. Include the word ocean.";

struct Args {
  std::filesystem::path model;
  Policy preset = Policy::kBalanced;
  std::optional<std::string> prompt;
  std::optional<std::filesystem::path> prompt_file;
  std::vector<uint64_t> prompt_tokens;
  bool natural_prompt = false;
  uint64_t generation_tokens = 128;
  uint64_t warmup_iterations = 1;
  uint64_t iterations = 3;
  bool raw_prompt = false;
  bool thinking = false;
  bool stop_on_eos = false;
  bool show_output = false;
  std::optional<std::filesystem::path> json;
  bool dry_run = false;
  bool skip_smoke_test = false;
  bool smoke_only = false;
  std::string smoke_prompt = kReasoningSmokePrompt;
  std::string smoke_expected = "374";
  uint64_t smoke_max_tokens = 640;
  bool smoke_no_thinking = false;
  std::string haiku_smoke_prompt = kHaikuSmokePrompt;
  std::string haiku_smoke_expected = "ocean";
  uint64_t haiku_smoke_max_tokens = 96;
  uint64_t haiku_smoke_lines = 3;
  std::optional<uint64_t> cache_mb;
  std::optional<uint64_t> cache_reserve_mb;
  std::optional<uint64_t> ctx_size;
  std::optional<int32_t> device;
  std::optional<std::filesystem::path> freq_profile;
  bool no_freq_profile = false;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// The run ends without doing anything: help or version printed (0) or a usage error (2).
struct ArgsExit {
  int status = 0;
};

using ArgsOutcome = std::variant<Args, ArgsExit>;

// NAME=VALUE of one --env value, split at the first "=".
Result<std::pair<std::string, std::string>, std::string> parse_env_override(std::string_view value);

// argv[0] is the program path. Help and version go to out, usage errors to err.
ArgsOutcome parse_bench_args(const std::vector<std::string>& argv, std::ostream& out,
                             std::ostream& err);

// Parses the process arguments; ends the process on help, version or a usage error.
Args parse_bench_process_args(int argc, const char* const* argv);

}  // namespace parvelin::bench

// The command line of parvelin-ppl and the run values resolved from it and the balanced preset.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "ppl/balanced_preset.h"

namespace parvelin::ppl {

struct Args {
  std::string model;
  std::optional<uint64_t> cache_mb;
  std::optional<uint64_t> cache_reserve_mb;
  std::optional<std::string> freq_profile;
  bool no_freq_profile = false;
  uint64_t ppl_ctx = 512;
  std::optional<uint64_t> ppl_chunks;
  std::vector<std::string> configs;
  std::optional<std::string> jsonl;
  bool dry_run = false;
};

// Help printed (status 0) or a usage error reported (status 2).
struct ArgsExit {
  int status = 0;
};

// `argv` includes the program name. Help goes to `out`, usage errors to `err`.
std::variant<Args, ArgsExit> parse_ppl_args(const std::vector<std::string>& argv, std::ostream& out,
                                            std::ostream& err);

inline constexpr uint64_t kMaxCacheMb = 2147483647;
inline constexpr uint64_t kMaxPplCtx = 2147483647;
inline constexpr uint64_t kMinPplCtx = 64;

struct ResolvedOptions {
  uint64_t cache_mb = 0;
  uint64_t cache_reserve_mb = 0;
  uint64_t ctx = 0;  // chunk length, never below 64
};

// Options replace the preset's values; the cache size and the context must fit 32-bit signed.
Expected<ResolvedOptions> resolve_options(const Args& args, const ResourcePreset& preset);

}  // namespace parvelin::ppl

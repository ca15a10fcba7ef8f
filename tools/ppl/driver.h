// The whole run of parvelin-ppl: resolve model, backend and resources once, then load, score and
// record every configuration of the matrix in turn, one loaded model at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/backend_registry.h"
#include "ppl/report.h"
#include "ppl/scoring.h"

namespace parvelin::ppl {

using SettingsMap = std::map<std::string, std::string>;

// What one configuration hands to the model load.
struct ConfigLoad {
  const BackendSelection* selection = nullptr;
  std::string model_path;
  SettingsMap settings;
  std::optional<std::string> profile_path;  // read afresh for every configuration
  uint64_t ctx = 0;
  std::optional<uint64_t> chunk_limit;
};

struct ConfigOutcome {
  PplStats stats;
  CacheStats cache;
};

// The context length a model image states, under its key: the engine's context is never longer.
struct StatedContext {
  std::string key;
  uint64_t tokens = 0;
};

// The outside world of a run; the program uses default_ppl_environment().
struct PplEnvironment {
  std::function<Expected<BackendSelection>(const std::string& model_path)> read_catalog;
  // None when the image states no context length as an integer of 0 or more.
  std::function<Expected<std::optional<StatedContext>>(const std::string& model_path)> read_context;
  std::function<Result<std::filesystem::path, std::string>(const std::string& profile)>
      locate_assets;
  std::function<std::optional<std::filesystem::path>(const std::string& profile,
                                                     const std::string& file)>
      locate_asset_file;
  // Loads the model with the configuration's settings, scores the corpus, reads the counters,
  // and releases the model before returning.
  std::function<Expected<ConfigOutcome>(const ConfigLoad& load)> evaluate;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// The real outside world, matching model images against `registry` (the program passes the
// compiled one).
PplEnvironment default_ppl_environment(BackendRegistry registry);

// Exit status: 0 when every configuration ended "ok" or "dry-run", 1 on a run failure or a failed
// configuration, 2 for a usage error.
int ppl_main(const std::vector<std::string>& argv, const PplEnvironment& env);

// The settings of one configuration: cache size, context, threshold, reserve, the row's optional
// values, then its env entries, each replacing an earlier entry of its name.
SettingsMap build_config_settings(const RunConfig& config, uint64_t cache_mb,
                                  uint64_t cache_reserve_mb, uint64_t ctx);

// Writes "Error: ..." and the numbered causes in the program's error report layout.
void write_error_report(const Error& error, std::ostream& err);

}  // namespace parvelin::ppl

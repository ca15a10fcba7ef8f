// The program's outside world: the catalog read, runtime-asset lookups and one configuration's
// load-score-release cycle on the real engine.
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "engine/open_model.h"
#include "engine/runtime_assets.h"
#include "launch/preflight_files.h"
#include "ppl/corpus.h"
#include "ppl/driver.h"
#include "storage/mapped_gguf.h"
#include "storage/metadata_read.h"

namespace parvelin::ppl {
namespace {

namespace fs = std::filesystem;

// Only the backend selection is kept from the resolution; a failure passes its error through
// unchanged.
Expected<BackendSelection> read_model_catalog(BackendRegistry registry,
                                              const std::string& model_path) {
  auto resolved = select_model_backend(registry, model_path);
  if (!resolved) return unexpected(std::move(resolved).error());
  return resolved->selection;
}

// The key is built from the architecture string; for example, "llama" gives
// "llama.context_length". An image without an architecture string states no context.
Expected<std::optional<StatedContext>> read_stated_context(const std::string& model_path) {
  auto image = open_gguf_mapped(model_path);
  if (!image) return unexpected(image.error());
  const std::optional<std::string> architecture = image->file.get_str("general.architecture");
  if (!architecture) return std::optional<StatedContext>();
  const std::string key = *architecture + ".context_length";
  // A key of another kind is left to the model load, whose refusal names it.
  const auto tokens = read_u64(image->file, key);
  // A missing, unreadable or zero value yields none, which check_context_fits lets through.
  if (!tokens || !*tokens) return std::optional<StatedContext>();
  return std::optional<StatedContext>(StatedContext{key, **tokens});
}

// Scores with the engine of one configuration; the engine and its tokens go when this returns.
Expected<ConfigOutcome> score_loaded(NativeEngine& engine, const ConfigLoad& load) {
  // The compiled corpus is tokenized again for every configuration through that configuration's
  // engine. Progress goes to std::cerr, not to the environment's err stream.
  EngineScoringModel model(engine);
  auto tokens = tokenize_corpus(model, builtin_corpus(), std::cerr);
  auto stats = score_corpus(model, tokens, load.ctx, load.chunk_limit, std::cerr);
  if (!stats) return unexpected(stats.error());
  return ConfigOutcome{*stats, engine.cache_stats()};
}

// The profile file is read on every call, so each configuration gets a fresh read. A read failure
// ends the call before the engine is opened.
Expected<ConfigOutcome> evaluate_on_engine(const ConfigLoad& load) {
  std::optional<FrequencyProfile> profile;
  if (load.profile_path) {
    auto read = launch::read_frequency_profile_file(*load.profile_path);
    if (!read) return unexpected(read.error());
    profile = std::move(read).value();
  }
  settings::SettingsOverlay overlay;
  // Each setting becomes an overlay entry, and LoadSettings is built from that overlay.
  for (const auto& [name, value] : load.settings) overlay.insert(name, value);
  auto load_settings = settings::LoadSettings::from_overlay(std::move(overlay));
  auto engine = open_model(load.model_path, *load.selection, load_settings, profile, false);
  // Only the message of the open failure is carried into the returned error.
  if (!engine) return fail(engine.error().message);
  return score_loaded(*engine, load);
}

}  // namespace

PplEnvironment default_ppl_environment(BackendRegistry registry) {
  PplEnvironment env;
  // The registry is captured by copy, so the returned environment keeps its own registry after
  // this call ends.
  env.read_catalog = [registry](const std::string& model_path) {
    return read_model_catalog(registry, model_path);
  };
  env.read_context = read_stated_context;
  env.locate_assets = [](const std::string& profile) { return locate_runtime_assets(profile); };
  env.locate_asset_file = [](const std::string& profile, const std::string& relative) {
    return parvelin::locate_runtime_asset_file(profile, relative);
  };
  env.evaluate = evaluate_on_engine;
  env.out = &std::cout;
  env.err = &std::cerr;
  return env;
}

}  // namespace parvelin::ppl

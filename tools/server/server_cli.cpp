#include "server/server_cli.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <type_traits>

#include "launch/shared_options.h"
#include "server/server_version.h"

namespace parvelin::server {
namespace {

using launch::add_shared_option;
using launch::decimal_in_range;
using launch::given;
using launch::SharedOption;

constexpr std::string_view kPresetTexts[] = {"exact", "balanced", "fast", "demo"};

constexpr const char* kAbout =
    "OpenAI-compatible chat-completions server for Parvelin mixture-of-experts models on AMD "
    "ROCm GPUs";

// Texts bound to the parser; converted into Args once parsing has succeeded.
struct RawArgs {
  std::string model, preset = "balanced", host = "127.0.0.1", api_key;
  uint16_t port = 8099;
  std::vector<std::string> cors_origins;
  size_t queue_depth = 32;
  bool inspect_model = false, verify_model_sha256 = false;
  uint32_t context_size = 0;
  int32_t device = 0;
  uint64_t cache_mb = 0, cache_reserve_mb = 0;
  std::string model_dir, gguf, model_id;
};

struct Options {
  CLI::Option *model, *api_key, *context_size, *device, *cache_mb, *cache_reserve_mb, *model_dir,
      *gguf, *model_id;
};

template <class T>
CLI::Option* add_number(CLI::App& app, const std::string& name, T& field, const char* value_name,
                        const std::string& help) {
  return app.add_option(name, field, help)->type_name(value_name)->transform(decimal_in_range<T>());
}

template <class T>
CLI::Option* add_number(CLI::App& app, const SharedOption& option, T& field,
                        const std::string& help) {
  return add_shared_option(app, option, field, help)->transform(decimal_in_range<T>());
}

Options add_options(CLI::App& app, RawArgs& raw) {
  Options o{};
  o.model = add_shared_option(app, launch::kModelOption, raw.model, launch::kModelHelp);
  add_shared_option(app, launch::kPresetOption, raw.preset, "Reviewed runtime policy")
      ->check(CLI::IsMember({"exact", "balanced", "fast", "demo"}))
      ->default_str("balanced");
  app.add_option("--host", raw.host)->type_name("HOST")->default_str("127.0.0.1");
  add_number(app, "--port", raw.port, "PORT", "")->default_str("8099");
  o.api_key = app.add_option("--api-key", raw.api_key)->type_name("API_KEY")->envname(kApiKeyEnv);
  app.add_option("--cors-origin", raw.cors_origins,
                 "Exact browser origin allowed to call the API. Repeatable; wildcard is rejected")
      ->type_name("CORS_ORIGINS")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->expected(1)
      ->allow_extra_args(false);
  add_number(app, "--queue-depth", raw.queue_depth, "QUEUE_DEPTH", "")->default_str("32");
  app.add_flag("--inspect-model", raw.inspect_model,
               "Validate and display model metadata without GPU allocation");
  app.add_flag("--verify-model-sha256", raw.verify_model_sha256,
               "During inspection, read and verify the complete model SHA-256")
      ->needs(o.model);
  o.context_size = add_number(app, "--context-size", raw.context_size, "CONTEXT_SIZE",
                              "Override the allocated model context size");
  o.device = add_number(app, launch::kDeviceOption, raw.device,
                        "Select the zero-based HIP device ordinal");
  o.cache_mb = add_number(app, launch::kCacheMbOption, raw.cache_mb,
                          "Override the expert-cache target in MiB");
  o.cache_reserve_mb = add_number(app, launch::kCacheReserveMbOption, raw.cache_reserve_mb,
                                  launch::kCacheReserveMbHelp);
  // Kept for scripts that predate --model; not shown in help.
  o.model_dir = app.add_option("--model-dir", raw.model_dir)->type_name("MODEL_DIR")->group("");
  o.gguf = app.add_option("--gguf", raw.gguf)->type_name("GGUF")->group("");
  o.model_id = app.add_option("--model-id", raw.model_id)->type_name("MODEL_ID")->group("");
  return o;
}

PresetName preset_from_text(const std::string& text) {
  for (size_t i = 0; i < std::size(kPresetTexts); ++i) {
    if (kPresetTexts[i] == text) return static_cast<PresetName>(i);
  }
  return PresetName::kBalanced;  // unreachable: the parser accepts only the four names
}

Args to_args(const RawArgs& raw, const Options& o) {
  Args args;
  if (o.model->count() > 0) args.model = raw.model;
  args.preset = preset_from_text(raw.preset);
  args.host = raw.host;
  args.port = raw.port;
  args.api_key = given(o.api_key, raw.api_key);
  // An empty PARVELIN_API_KEY still counts as given, so start-up refuses it instead of running
  // without authentication.
  if (!args.api_key) {
    if (const char* env = std::getenv(kApiKeyEnv)) args.api_key = std::string(env);
  }
  args.cors_origins = raw.cors_origins;
  args.queue_depth = raw.queue_depth;
  args.inspect_model = raw.inspect_model;
  args.verify_model_sha256 = raw.verify_model_sha256;
  args.context_size = given(o.context_size, raw.context_size);
  args.device = given(o.device, raw.device);
  args.cache_mb = given(o.cache_mb, raw.cache_mb);
  args.cache_reserve_mb = given(o.cache_reserve_mb, raw.cache_reserve_mb);
  if (o.model_dir->count() > 0) args.model_dir = raw.model_dir;
  if (o.gguf->count() > 0) args.gguf = raw.gguf;
  args.model_id = given(o.model_id, raw.model_id);
  return args;
}

void configure_command(CLI::App& app) {
  app.name("parvelin-server");
  app.description(kAbout);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V", server_version(), "Print version");
  app.add_flag_callback(
      "--version", [] { throw CLI::CallForVersion(long_version(), 0); }, "Print long version");
  app.allow_windows_style_options(false);
}

}  // namespace

std::string_view preset_name_text(PresetName preset) {
  return kPresetTexts[static_cast<size_t>(preset)];
}

ArgsOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  CLI::App app;
  configure_command(app);
  RawArgs raw;
  Options options = add_options(app, raw);
  if (auto status = launch::parse_command_line(app, argv, out, err, "parvelin-server [OPTIONS]")) {
    return ArgsExit{*status};
  }
  return to_args(raw, options);
}

Args parse_process_args(int argc, const char* const* argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto outcome = parse_args(arguments, std::cout, std::cerr);
  if (auto* exit = std::get_if<ArgsExit>(&outcome)) {
    std::cout.flush();
    std::exit(exit->status);
  }
  return std::get<Args>(std::move(outcome));
}

}  // namespace parvelin::server

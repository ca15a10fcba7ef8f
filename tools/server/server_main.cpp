#include "server/server_main.h"

#include <iostream>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/error_report.h"
#include "common/format.h"
#include "common/text.h"
#include "engine/open_model.h"
#include "launch/compatibility_check.h"
#include "launch/compatibility_record.h"
#include "launch/host_checks.h"
#include "launch/model_discovery.h"
#include "launch/model_summary.h"
#include "launch/preflight_files.h"
#include "launch/preset.h"
#include "launch/settings_map.h"
#include "serve/api/chat_handler.h"
#include "serve/http/http_router.h"
#include "serve/http/http_server.h"
#include "serve/http/route_state.h"
#include "serve/worker/server_state.h"
#include "serve/worker/worker_log.h"
#include "server/engine_loader.h"
#include "server/inspection_report.h"
#include "server/native_runtime.h"
#include "server/server_logging.h"
#include "server/shutdown_trigger.h"

namespace parvelin::server {
namespace {

namespace fs = std::filesystem;
using serve::LogLevel;
using serve::LogValue;

// What the checks before binding hand on to serving.
struct Preflight {
  fs::path model_path;
  BackendSelection selection;
  const model::ModelFamily* family;
  launch::EffectiveConfiguration config;
  std::optional<fs::path> profile_path;
  LoadSettings load_settings;
  std::optional<FrequencyProfile> profile;
};

Expected<void> check_arguments(const Args& args) {
  if (args.api_key && trim(*args.api_key).empty()) {
    return fail("--api-key/PARVELIN_API_KEY must not be empty or whitespace-only");
  }
  if (args.queue_depth == 0) return fail("--queue-depth must be greater than zero");
  return {};
}

Expected<std::optional<launch::ModelCompatibility>> compatibility_record(
    const fs::path& assets, const BackendDescriptor& descriptor) {
  if (!descriptor.requires_compatibility_record) {
    return launch::load_compatibility_record(assets, descriptor.display_name);
  }
  auto record = launch::require_compatibility_record(assets, descriptor.display_name);
  if (!record) return unexpected(std::move(record).error());
  return std::optional<launch::ModelCompatibility>(std::move(*record));
}

void warn_on_low_host_memory(const std::optional<launch::ModelCompatibility>& record) {
  const uint64_t minimum = record ? record->minimum_memory_mb : 1;
  // A host whose memory cannot be read is not held against the start.
  auto memory = launch::read_host_memory(minimum);
  if (!memory || !memory->below_recommendation) return;
  serve::log_event({LogLevel::Warn,
                    "host memory is below the model recommendation",
                    {{"host_total_mib", memory->total_mib},
                     {"recommended_host_memory_mib", minimum}}});
}

template <class T>
LogValue optional_value(const std::optional<T>& value) {
  if (!value) return std::string("none");
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return std::to_string(*value);
  }
}

LogValue flag(bool value) { return std::string(value ? "true" : "false"); }

std::string settings_text(const std::map<std::string, std::string>& table) {
  std::string text = "{";
  for (const auto& [name, value] : table) {
    if (text.size() > 1) text += ", ";
    text += debug_quote(name) + ": " + debug_quote(value);
  }
  return text + "}";
}

void log_effective_configuration(const launch::EffectiveConfiguration& c,
                                 const std::optional<fs::path>& profile) {
  std::optional<std::string> profile_text;
  if (profile) profile_text = lossy_utf8(profile->native());
  serve::log_event({LogLevel::Debug,
                    "effective configuration",
                    {{"preset", c.preset},
                     {"quality", c.quality},
                     {"context_tokens", optional_value(c.context_tokens)},
                     {"device_index", optional_value(c.device_index)},
                     {"cache_target_mib", c.cache_target_mib},
                     {"cache_reserve_mib", c.cache_reserve_mib},
                     {"car_threshold", static_cast<double>(c.car_threshold)},
                     {"car_warmup", uint64_t{c.car_warmup}},
                     {"car_in_prompt", flag(c.car_in_prompt)},
                     {"batched_prefill", flag(c.batched_prefill)},
                     {"approximate_prefill", flag(c.approximate_prefill)},
                     {"prefill_weight_protect", static_cast<double>(c.prefill_weight_protect)},
                     {"prefill_chunk", c.prefill_chunk},
                     {"prefill_protect_experts", c.prefill_protect_experts},
                     {"backfill", flag(c.backfill)},
                     {"expert_preload_ram", optional_value(c.expert_preload_ram)},
                     {"next_layer_backfill", flag(c.next_layer_backfill)},
                     {"backend_settings", settings_text(c.backend_settings)},
                     {"frequency_profile", optional_value(profile_text)}}});
}

// Steps that need the model but no socket: everything that can refuse the start does so here.
// Returns none when the run was an inspection, which ends after the report.
Expected<std::optional<Preflight>> run_preflight(const Args& args, BackendRegistry registry,
                                                 std::ostream& out) {
  auto model_path = launch::resolve_model_path(args.model, args.gguf, args.model_dir);
  if (!model_path) return unexpected(std::move(model_path).error());
  auto catalog = select_model_backend(registry, *model_path);
  if (!catalog) return unexpected(std::move(catalog).error());
  const BackendDescriptor& descriptor = catalog->selection.descriptor();
  const model::ModelFamily& family = catalog->family;
  auto assets = launch::locate_preset_assets(descriptor.asset_profile);
  if (!assets) return unexpected(std::move(assets).error());
  std::optional<fs::path> profile_path;
  if (descriptor.frequency_file) profile_path = *assets / *descriptor.frequency_file;
  auto config = launch::resolve_preset(
      *assets, preset_name_text(args.preset),
      launch::PresetOverrides{args.cache_mb, args.cache_reserve_mb, args.context_size,
                              args.device});
  if (!config) return unexpected(std::move(config).error());
  const launch::ModelSummary summary = launch::describe_model(family, descriptor);
  auto record = compatibility_record(*assets, descriptor);
  if (!record) return unexpected(std::move(record).error());
  const launch::ModelCompatibility* record_ptr = *record ? &**record : nullptr;
  const std::string path_string = model_path->string();

  auto inspection = launch::check_model_compatibility(path_string, record_ptr, summary,
                                                      args.verify_model_sha256);
  if (!inspection) return unexpected(std::move(inspection).error());
  if (args.inspect_model) {
    print_inspection_report(*inspection, out);
    return std::optional<Preflight>();
  }
  if (auto checked = validate_frequency_profile_step(profile_path, record_ptr, *inspection,
                                                     descriptor, catalog->selection.identity());
      !checked) {
    return unexpected(std::move(checked).error());
  }
  warn_on_low_host_memory(*record);
  LoadSettings load_settings = launch::runtime_settings_map(*config);
  std::optional<FrequencyProfile> profile;
  if (profile_path) {
    auto read = launch::read_frequency_profile_file(profile_path->string());
    if (!read) return unexpected(std::move(read).error());
    profile = std::move(*read);
  }
  auto runtime =
      check_native_runtime(catalog->selection, family, config->device_index.value_or(0));
  if (!runtime) return unexpected(std::move(runtime).error());
  return std::optional<Preflight>(Preflight{std::move(*model_path), catalog->selection, &family,
                                            std::move(*config), std::move(profile_path),
                                            std::move(load_settings), std::move(profile)});
}

void warn_about_exposure(const Args& args, const Preflight& p) {
  if (!is_loopback_host(args.host) && !args.api_key) {
    serve::log_event({LogLevel::Warn,
                      "binding a non-loopback address without an API key",
                      {{"host", args.host}}});
  }
  log_effective_configuration(p.config, p.profile_path);
  if (p.config.quality == "approximate") {
    serve::log_event(
        {LogLevel::Warn, "preset uses approximate routing/prefill", {{"preset", p.config.preset}}});
  }
}

serve::ModelFacts model_facts(const BackendSelection& selection) {
  const BackendDescriptor& d = selection.descriptor();
  const GgufIdentity& identity = selection.identity();
  return {d.backend_id,          d.architecture,           d.quantization_profile,
          identity.fingerprint,  identity.pack_version,    identity.gguf_version};
}

// Serves until a signal or a failed load, then drains, waits for the load and stops the engine.
Expected<void> serve_until_shutdown(const Args& args, Preflight p) {
  auto server = serve::HttpServer::bind(args.host, args.port);
  if (!server) return unexpected(std::move(server).error());
  const std::string model_id = args.model_id.value_or(p.selection.descriptor().display_name);
  auto state =
      serve::ServerState::create(model_id, *p.family, model_facts(p.selection), args.api_key);
  auto router = serve::build_router(std::make_shared<const serve::RouteState>(
                                        serve::route_state_of(state)),
                                    args.cors_origins, serve::make_chat_handler(state));
  if (!router) return unexpected(std::move(router).error());

  ShutdownTrigger trigger;
  ShutdownSignals signals(trigger);
  const std::string model_path_text = lossy_utf8(p.model_path.native());
  serve::WorkerConfig config{std::move(p.load_settings), std::move(p.profile), false, p.selection,
                             p.model_path.string()};
  EngineLoader loader(
      LoaderInputs{std::move(config), model_path_text, p.family, args.queue_depth, state, &trigger});
  (*server)->serve(std::make_shared<const serve::HttpRouter>(std::move(*router)));
  serve::log_event({LogLevel::Info,
                    "server listening while model loads",
                    {{"addr", args.host + ":" + std::to_string(args.port)}}});

  if (trigger.wait() == ShutdownCause::kSignal) {
    serve::log_event({LogLevel::Info, "shutdown signal received", {}});
  }
  state->begin_shutdown();
  (*server)->drain();

  LoaderResult engine = loader.join();
  if (!engine) return fail(engine.error());
  engine->shutdown();
  if (auto joined = serve::join_worker(*engine->join_slot); !joined) return fail(joined.error());
  return {};
}

}  // namespace

Expected<void> server_main(const Args& args, BackendRegistry registry, std::ostream& out) {
  if (auto checked = check_arguments(args); !checked) return checked;
  auto preflight = run_preflight(args, registry, out);
  if (!preflight) return unexpected(std::move(preflight).error());
  if (!*preflight) return {};
  warn_about_exposure(args, **preflight);
  return serve_until_shutdown(args, std::move(**preflight));
}

int program_main(int argc, const char* const* argv, BackendRegistry registry) {
  install_server_logger();
  Args args = parse_process_args(argc, argv);
  try {
    auto result = server_main(args, registry, std::cout);
    std::cout.flush();
    if (!result) {
      std::cerr << error_report_text(result.error());
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << error_report_text(Error(e.what()));
    return 1;
  }
  return 0;
}

}  // namespace parvelin::server

#include "server/engine_loader.h"

#include <exception>
#include <utility>

#include "serve/worker/worker_log.h"

namespace parvelin::server {
namespace {

LoaderResult start_engine_guarded(LoaderInputs& in) {
  try {
    return serve::start_engine(std::move(in.config), in.model_path_text, *in.family,
                               in.queue_depth);
  } catch (const std::exception& e) {
    return unexpected("engine loader task failed: " + std::string(e.what()));
  } catch (...) {
    return unexpected(std::string("engine loader task failed: unknown failure"));
  }
}

LoaderResult run_loader(LoaderInputs in) {
  LoaderResult result = start_engine_guarded(in);
  if (result) {
    in.state->set_ready(*result);
    const serve::EngineInfo& info = *result->info;
    serve::log_event({serve::LogLevel::Info,
                      "engine ready",
                      {{"model", info.model},
                       {"model_family", info.model_family},
                       {"vocabulary_size", info.vocabulary_size},
                       {"context_window_tokens", info.context_window_tokens}}});
    return result;
  }
  in.state->set_failed(result.error());
  in.notice->fire(ShutdownCause::kLoadFailed);
  return result;
}

}  // namespace

EngineLoader::EngineLoader(LoaderInputs inputs)
    : result_(unexpected(std::string("engine load task failed: the loader never ran"))) {
  thread_ = std::thread(
      [this, in = std::move(inputs)]() mutable { result_ = run_loader(std::move(in)); });
}

EngineLoader::~EngineLoader() {
  if (thread_.joinable()) thread_.join();
}

LoaderResult EngineLoader::join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace parvelin::server

// The engine loader: loads the model on its own thread while the listener already answers, then
// records the outcome in the server state. A failure is also posted to the shutdown trigger so
// that the server stops by itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "model/model_family.h"
#include "serve/worker/engine_worker.h"
#include "serve/worker/server_state.h"
#include "server/shutdown_trigger.h"

namespace parvelin::server {

struct LoaderInputs {
  serve::WorkerConfig config;
  std::string model_path_text;
  const model::ModelFamily* family = nullptr;
  std::size_t queue_depth = 0;
  std::shared_ptr<serve::ServerState> state;
  ShutdownTrigger* notice = nullptr;
};

using LoaderResult = Result<serve::EngineHandle, std::string>;

class EngineLoader {
 public:
  explicit EngineLoader(LoaderInputs inputs);
  // Waits for the load to end when nobody did.
  ~EngineLoader();
  EngineLoader(const EngineLoader&) = delete;
  EngineLoader& operator=(const EngineLoader&) = delete;

  // Waits until the load has ended, however long it takes, and returns its outcome.
  LoaderResult join();

 private:
  std::thread thread_;
  LoaderResult result_;
};

}  // namespace parvelin::server

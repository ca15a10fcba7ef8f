// The single thread that owns the loaded model. start_engine starts it and waits until the model is
// loaded; afterwards handlers reach it only through the bounded request queue of the EngineHandle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "engine/backend_registry.h"
#include "model/model_family.h"
#include "serve/worker/channel.h"
#include "serve/worker/generation.h"
#include "settings/load_settings.h"
#include "storage/frequency_profile.h"

namespace parvelin::serve {

inline constexpr const char* kWorkerThreadName = "parvelin-worker";

struct WorkerConfig {
  LoadSettings load_settings;
  std::optional<FrequencyProfile> frequency_profile;
  // Seed the expert cache even without a profile (the server passes false).
  bool seed_without_profile = false;
  BackendSelection selection;
  std::string model_path;
};

struct EngineInfo {
  std::string model;
  std::string model_family;
  uint64_t vocabulary_size = 0;
  uint64_t context_window_tokens = 0;
  TokenId eos_token_id = 0;
};

// The worker thread, joined by exactly one caller.
struct WorkerJoinSlot {
  WorkerJoinSlot() = default;
  WorkerJoinSlot(const WorkerJoinSlot&) = delete;
  WorkerJoinSlot& operator=(const WorkerJoinSlot&) = delete;
  // A worker nobody joined ends by itself once its queue closes.
  ~WorkerJoinSlot();

  std::mutex mutex;
  std::optional<std::thread> thread;
  // Set when the thread body ended by an exception; shared with the thread itself.
  std::shared_ptr<std::atomic<bool>> failed_abnormally = std::make_shared<std::atomic<bool>>(false);
};

// Cheap to copy: every member is shared.
struct EngineHandle {
  Sender<WorkerMessage> queue;
  std::shared_ptr<const EngineInfo> info;
  std::shared_ptr<std::atomic<bool>> shutting_down;
  std::shared_ptr<WorkerJoinSlot> join_slot;
  std::shared_ptr<const WorkerCounters> counters = std::make_shared<WorkerCounters>();

  // Sets the flag and offers a shutdown message without waiting; a full or closed queue drops the
  // message and the flag alone stops the worker after its current request.
  void shutdown() const;
};

// Blocks until the worker has loaded the model (then the handle) or failed (then the failure text).
Result<EngineHandle, std::string> start_engine(WorkerConfig config, std::string model_path_text,
                                               const model::ModelFamily& family,
                                               std::size_t queue_depth);

// Joins the worker once; later calls succeed without joining.
Result<void, std::string> join_worker(WorkerJoinSlot& slot);

}  // namespace parvelin::serve

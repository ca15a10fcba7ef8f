/*
 * Starts the worker thread that owns the loaded model and manages its lifetime. start_engine
 * builds the request queue, a shutdown flag shared with the handle, a oneshot readiness channel
 * and a join slot, then spawns a thread running run_worker. run_worker opens the model, reports
 * either EngineInfo or an error text at most once, and serves queued requests one at a time.
 * start_engine blocks on that report. join_worker later takes the thread out of the slot under its
 * mutex, so only one caller joins, and it reports an exception that escaped the thread body.
 */
#include "serve/worker/engine_worker.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/os_error.h"
#include "engine/open_model.h"
#include "serve/worker/generation_loop.h"

namespace parvelin::serve {
namespace {

using Readiness = std::variant<EngineInfo, std::string>;

// Everything the worker thread needs, moved whole into the thread lambda; family is a non-owning
// pointer into the caller's object.
struct WorkerStart {
  WorkerConfig config;
  std::string model_path_text;
  const model::ModelFamily* family;
  Receiver<WorkerMessage> queue;
  OneshotSender<Readiness> readiness;
  std::shared_ptr<std::atomic<bool>> shutting_down;
  std::shared_ptr<WorkerCounters> counters;
};

// Discards what is still queued after a request that ended with the flag set; dropping each
// request closes its admission reply and event channel.
void drain(Receiver<WorkerMessage>& queue) {
  while (queue.try_receive()) {
  }
}

// Serves requests in arrival order until receive returns empty because the queue closed, a
// ShutdownMessage arrives, or the flag is found set after generate returns; a request received
// after the flag is set still reaches generate, which ends it without encoding.
void serve_requests(WorkerSession session, Receiver<WorkerMessage>& queue,
                    const std::atomic<bool>& shutting_down) {
  while (auto message = queue.receive()) {
    auto* request = std::get_if<GenerationRequest>(&*message);
    // A ShutdownMessage ends serving even with requests queued behind it; returning leads
    // run_worker to close the queue.
    if (!request) return;
    generate(session, std::move(*request), shutting_down);
    if (shutting_down.load()) {
      drain(queue);
      return;
    }
  }
}

// Runs on the worker thread. If open_model fails, only the error text is reported; if this body
// throws, the readiness sender is destroyed unsent.
void run_worker(WorkerStart start) {
  const WorkerConfig& config = start.config;
  auto engine = open_model(config.model_path, config.selection, config.load_settings,
                           config.frequency_profile, config.seed_without_profile);
  if (!engine) {
    start.readiness.send(engine.error().message);
    return;
  }
  const auto& info = start.family->info();
  // Resolving the family's special-token texts to ids needs the loaded engine, so it can only
  // follow a successful open_model.
  const SpecialTokenList specials = build_special_token_list(
      info.special_tokens, [&](std::string_view text) { return engine->token_id(text); });
  const SpecialTokenIds& ids = engine->tokenizer().special();
  const TokenId eos = ids.eos;
  const std::vector<TokenId> stop_ids =
      build_stop_token_ids(specials, info.stop_strings, eos, ids.eot);
  // Created once per worker and handed to every request's session.
  SessionPrefix prefix;
  SegmentCache segments;

  EngineInfo ready{start.model_path_text, engine->descriptor().model_family, engine->vocab_size(),
                   engine->context_size(), eos};
  // If the readiness report cannot be delivered, the worker returns without serving and the engine
  // is released.
  if (!start.readiness.send(std::move(ready))) return;
  serve_requests(WorkerSession{*engine, specials, segments, prefix, stop_ids, start.counters.get()},
                 start.queue,
                 *start.shutting_down);
  // Requests still queued learn at once that nobody will answer them, before the engine (and its
  // device memory) is released.
  start.queue.close();
}

}  // namespace

// A joinable std::thread destroyed without join or detach calls std::terminate, so a thread nobody
// joined is detached here instead.
WorkerJoinSlot::~WorkerJoinSlot() {
  if (thread && thread->joinable()) thread->detach();
}

// The flag is stored before the message is offered, so even when try_send fails the worker stops
// after its current request.
void EngineHandle::shutdown() const {
  shutting_down->store(true);
  Sender<WorkerMessage> sender = queue;
  (void)sender.try_send(ShutdownMessage{});
}

Result<EngineHandle, std::string> start_engine(WorkerConfig config, std::string model_path_text,
                                               const model::ModelFamily& family,
                                               std::size_t queue_depth) {
  auto [queue_sender, queue_receiver] =
      bounded_channel<WorkerMessage>(std::max<std::size_t>(queue_depth, 1));
  auto shutting_down = std::make_shared<std::atomic<bool>>(false);
  auto [ready_sender, ready_receiver] = oneshot_channel<Readiness>();
  auto slot = std::make_shared<WorkerJoinSlot>();

  auto counters = std::make_shared<WorkerCounters>();
  WorkerStart start{std::move(config),         std::move(model_path_text), &family,
                    std::move(queue_receiver), std::move(ready_sender),    shutting_down,
                    counters};
  try {
    // The lambda holds its own shared_ptr to the failure flag, so the flag stays valid even if the
    // slot is destroyed first and the thread detached.
    slot->thread.emplace([start = std::move(start), failed = slot->failed_abnormally]() mutable {
      pthread_setname_np(pthread_self(), kWorkerThreadName);
      // Any exception from run_worker is caught here and only recorded; start_engine then receives
      // an empty report.
      try {
        run_worker(std::move(start));
      } catch (...) {
        failed->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return unexpected("failed to spawn worker: " + os_error_text(e.code().value()));
  }

  std::optional<Readiness> report = ready_receiver.receive();
  if (report && std::holds_alternative<EngineInfo>(*report)) {
    return EngineHandle{
        std::move(queue_sender),
        std::make_shared<const EngineInfo>(std::get<EngineInfo>(std::move(*report))), shutting_down,
        slot, std::move(counters)};
  }
  // The worker has nothing left to do but end; wait for it so that nothing it still touches
  // (the factory, the family) can be released under it.
  slot->thread->join();
  if (!report) return unexpected(std::string("worker exited before reporting readiness"));
  return unexpected(std::get<std::string>(std::move(*report)));
}

// Swapping the thread out under the mutex makes later or concurrent calls find an empty slot and
// return success without joining.
Result<void, std::string> join_worker(WorkerJoinSlot& slot) {
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(slot.mutex);
    thread.swap(slot.thread);
  }
  if (!thread || !thread->joinable()) return {};
  thread->join();
  // Read after join, so the thread's final write to the flag is visible; only the catch block in
  // the thread lambda sets it.
  if (slot.failed_abnormally->load()) {
    return unexpected(std::string("inference worker panicked"));
  }
  return {};
}

}  // namespace parvelin::serve

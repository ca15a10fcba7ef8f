#include "serve/worker/engine_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "serve/worker_fixture.h"
#include "settings/model_identity.h"
#include "support/fake_backend.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin::serve {
namespace {

using parvelin::testing::ScriptedFactory;
using testing::describe;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;
constexpr TokenId kEos = 1;
constexpr TokenId kEot = 3;

BackendDescriptor worker_descriptor() {
  return BackendDescriptor{"worker-backend", "qwen35moe",    "qwen35moe",  "worker-v1", {3}, {1},
                           "worker-v1",      "worker model", std::nullopt, false};
}

// A four-token image ("a", "b", "", "<|end|>", end of sequence "b", end of turn "<|end|>" stored as
// an i32 id); none of the family's chat markers is in its vocabulary.
std::string write_image(const parvelin::testing::TempDir& dir) {
  parvelin::testing::SyntheticImage image;
  image.add_identity({"qwen35moe", "worker-v1", "test", 1});
  image.add_string("tokenizer.ggml.model", "gpt2");
  image.add_string("tokenizer.ggml.pre", "qwen35");
  image.add_u32("tokenizer.ggml.bos_token_id", 0);
  image.add_u32("tokenizer.ggml.eos_token_id", kEos);
  image.add_u32("tokenizer.ggml.padding_token_id", kEos);
  image.add_i32("tokenizer.ggml.eot_token_id", kEot);
  image.add_string_array("tokenizer.ggml.tokens", {"a", "b", "", "<|end|>"});
  image.add_i32_array("tokenizer.ggml.token_type", {1, 1, 1, 3});
  image.add_string_array("tokenizer.ggml.merges", {});
  parvelin::testing::ExpertStoreSpec store;
  store.header.version = 3;
  store.header.n_experts = 4;
  store.header.expert_stride = 64;
  for (uint32_t r = 0; r < 2; ++r) {
    parvelin::testing::StoreRowSpec row;
    row.row.logical_layer = 3 + r;
    row.row.n_experts = 4;
    store.rows.push_back(row);
  }
  image.set_expert_store(store);
  return image.write((dir.path() / "model.parvelin.gguf").string());
}

// A request as a handler queues it, with the handler's ends of its channels.
struct Submitted {
  GenerationRequest request;
  RequestChannels channels;
};

Submitted make_request(const std::string& prompt, uint64_t max_tokens) {
  Submitted s;
  s.request.request_id = "chatcmpl-worker";
  s.request.prompt = prompt;
  s.request.max_tokens = max_tokens;
  s.request.sampling.temperature = 0.0f;
  s.request.sampling.seed = 1;
  s.request.received_at = s.request.enqueued_at = std::chrono::steady_clock::now();
  s.channels = attach_channels(s.request);
  return s;
}

// The admission answer: the value, none when the worker dropped the request, or a test failure
// when nothing happens in time.
std::optional<Admission> await_admission(OneshotReceiver<Admission>& admission) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto answer = admission.try_receive()) return std::move(*answer);
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no admission answer in time";
  return std::nullopt;
}

// Every event until the channel ends.
Strings await_events(Receiver<GenerationEvent>& events) {
  Strings out;
  while (true) {
    bool timed_out = false;
    auto event = events.receive_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(kPatience), timed_out);
    if (timed_out) {
      ADD_FAILURE() << "event channel still open";
      return out;
    }
    if (!event) return out;
    out.push_back(describe(*event));
  }
}

// join_worker with a bound; none when the worker did not end in time.
std::optional<Result<void, std::string>> join_within(std::shared_ptr<WorkerJoinSlot> slot) {
  auto promise = std::make_shared<std::promise<Result<void, std::string>>>();
  auto joined = promise->get_future();
  std::thread([slot, promise] { promise->set_value(join_worker(*slot)); }).detach();
  if (joined.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return joined.get();
}

// Lets a test hold the worker inside a backend call.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return released; });
  }
  bool await_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class EngineWorker : public ::testing::Test {
 protected:
  EngineWorker() : path_(write_image(dir_)) {
    auto id = settings::compute_model_fingerprint(path_);
    EXPECT_TRUE(id) << id.error().message();
    if (id) identity_ = *id;
  }

  Result<EngineHandle, std::string> start(std::size_t depth = 4) {
    WorkerConfig config{{}, std::nullopt, false, BackendSelection(identity_, factory_), path_};
    return start_engine(std::move(config), "models/worker.gguf", model::qwen35moe_family(), depth);
  }

  parvelin::testing::TempDir dir_;
  std::string path_;
  settings::GgufIdentity identity_;
  ScriptedFactory factory_{worker_descriptor(), 4};
  testing::LogCapture logs_;
};

TEST_F(EngineWorker, ServesRequestsOnItsNamedThreadUntilShutdown) {
  std::string thread_name;
  factory_.script->next = [](const std::vector<TokenId>& held) {
    return held.size() < 3 ? TokenId{0} : kEos;
  };
  factory_.script->on_forward = [&](int32_t) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
  };
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->info->model, "models/worker.gguf");
  EXPECT_EQ(engine->info->model_family, "qwen35moe");
  EXPECT_EQ(engine->info->vocabulary_size, 4u);
  EXPECT_EQ(engine->info->context_window_tokens, 4096u);
  EXPECT_EQ(engine->info->eos_token_id, kEos);

  Submitted request = make_request("a", 10);
  ASSERT_TRUE(engine->queue.send(std::move(request.request)));
  auto admission = await_admission(request.channels.admission);
  ASSERT_TRUE(admission && admission->is_ok());
  EXPECT_EQ(await_events(request.channels.events),
            (Strings{"prompt:1", "token:a", "token:a", "finished:eos"}));
  EXPECT_EQ(thread_name, kWorkerThreadName);

  engine->shutdown();
  auto joined = join_within(engine->join_slot);
  ASSERT_TRUE(joined) << "worker did not end";
  EXPECT_TRUE(*joined);
  EXPECT_TRUE(engine->queue.is_closed());
  EXPECT_TRUE(join_worker(*engine->join_slot));  // nothing left to join
}

// The model's end-of-turn token ends the generation like its end of sequence, although no stop
// string of the family names it.
TEST_F(EngineWorker, TheModelsEndOfTurnIdStopsTheGeneration) {
  factory_.script->next = [](const std::vector<TokenId>& held) {
    return held.size() < 3 ? TokenId{0} : kEot;
  };
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error();
  Submitted request = make_request("a", 10);
  ASSERT_TRUE(engine->queue.send(std::move(request.request)));
  auto admission = await_admission(request.channels.admission);
  ASSERT_TRUE(admission && admission->is_ok());
  EXPECT_EQ(await_events(request.channels.events),
            (Strings{"prompt:1", "token:a", "token:a", "finished:eos"}));
  engine->shutdown();
  ASSERT_TRUE(join_within(engine->join_slot));
}

TEST_F(EngineWorker, FailedStartReportsTheLoadFailure) {
  struct Case {
    std::string name;
    std::function<void(ScriptedFactory&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"load error",
       [](ScriptedFactory& f) {
         f.load_error = NativeEngineError::of(NativeErrorKind::ResourceExhausted, "no room");
       },
       "no room"},
      {"abnormal end", [](ScriptedFactory& f) { f.throw_on_load = true; },
       "worker exited before reporting readiness"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_.load_error.reset();
    factory_.throw_on_load = false;
    c.arrange(factory_);
    auto engine = start();
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), c.error);
  }
}

TEST_F(EngineWorker, ShutdownEndsTheRunningRequestAndDropsTheQueuedOnes) {
  Gate gate;
  factory_.script->on_forward = [&](int32_t) { gate.enter_and_wait(); };
  auto engine = start(3);
  ASSERT_TRUE(engine) << engine.error();

  Submitted running = make_request("ab", 50);
  ASSERT_TRUE(engine->queue.send(std::move(running.request)));
  ASSERT_TRUE(gate.await_entered());
  std::vector<Submitted> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(make_request("a", 5));
    ASSERT_EQ(engine->queue.try_send(std::move(queued.back().request)), TrySendStatus::Sent);
  }
  engine->shutdown();  // the queue is full: only the flag reaches the worker
  gate.release();

  EXPECT_EQ(await_events(running.channels.events),
            (Strings{"prompt:2", "token:a", "error:server is shutting down"}));
  for (auto& q : queued) {
    EXPECT_FALSE(await_admission(q.channels.admission));
    EXPECT_TRUE(await_events(q.channels.events).empty());
  }
  // Discarded unseen, not run through the generation loop's own shutdown exit.
  for (const auto& m : logs_.messages()) EXPECT_NE(m, "generation stopped during shutdown");
  auto joined = join_within(engine->join_slot);
  ASSERT_TRUE(joined) << "worker did not end";
  EXPECT_TRUE(*joined);
}

TEST_F(EngineWorker, IdleWorkerEndsOnShutdown) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error();
  engine->shutdown();
  auto joined = join_within(engine->join_slot);
  ASSERT_TRUE(joined) << "worker did not end";
  EXPECT_TRUE(*joined);
}

TEST_F(EngineWorker, WorkerThatFailsAbnormallyIsReportedAtJoin) {
  factory_.script->on_forward = [](int32_t) { throw std::runtime_error("backend exploded"); };
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error();
  Submitted request = make_request("a", 5);
  ASSERT_TRUE(engine->queue.send(std::move(request.request)));
  // The request's channels close without a terminal event.
  EXPECT_EQ(await_events(request.channels.events), (Strings{"prompt:1", "token:a"}));
  auto joined = join_within(engine->join_slot);
  ASSERT_TRUE(joined) << "worker did not end";
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error(), "inference worker panicked");
}

}  // namespace
}  // namespace parvelin::serve

/*
 * Checks how ServerState moves between loading, failed and ready, when it hands out the engine
 * handle, and what begin_shutdown does. FakeEngine builds an EngineHandle with no worker behind it
 * while the test keeps the queue's receiving end. The test can therefore count the shutdown
 * messages that reach the queue, or close the queue to act as a worker that has exited. Across
 * these tests, ready_engine gives back a handle only in the ready phase, while the queue is open
 * and before shutdown begins.
 */
#include "serve/worker/server_state.h"

#include <gtest/gtest.h>

namespace parvelin::serve {
namespace {

std::shared_ptr<ServerState> loading_state() {
  // Each test starts from a fresh state in the loading phase, with an API key configured.
  return ServerState::create("served-model", model::qwen35moe_family(),
                             ModelFacts{"b", "qwen35moe", "q", "fp", 1, 3}, std::string("key"));
}

// A ready engine without a worker: the test holds the queue's receiving end.
struct FakeEngine {
  explicit FakeEngine(std::size_t depth) {
    // The depth bounds the queue, so a test can fill it and see that a message offered afterwards
    // is refused rather than waited for.
    auto [sender, receiver] = bounded_channel<WorkerMessage>(depth);
    handle = EngineHandle{std::move(sender), std::make_shared<const EngineInfo>(),
                          std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<WorkerJoinSlot>()};
    // Holding the receiver keeps the channel open; closing it is how the last test imitates a
    // worker that has left.
    queue = std::move(receiver);
  }

  std::size_t shutdown_messages() {
    std::size_t n = 0;
    // The loop drains without blocking and counts only shutdown messages, so the GenerationRequest
    // fillers are skipped.
    while (auto message = queue.try_receive()) {
      if (std::holds_alternative<ShutdownMessage>(*message)) ++n;
    }
    return n;
  }

  EngineHandle handle;
  Receiver<WorkerMessage> queue;
};

TEST(ServerState, OnlyAReadyEngineIsHandedOutOrAskedToStop) {
  auto state = loading_state();
  EXPECT_EQ(phase_name(state->phase()), "loading");
  EXPECT_FALSE(state->ready_engine());
  // In the loading phase there is no engine, so begin_shutdown must be harmless.
  state->begin_shutdown();  // nothing to stop yet

  auto failed = loading_state();
  failed->set_failed("load failed: no device");
  EXPECT_EQ(phase_name(failed->phase()), "failed");
  EXPECT_EQ(std::get<phase::Failed>(failed->phase()).error, "load failed: no device");
  EXPECT_FALSE(failed->ready_engine());

  FakeEngine engine(4);
  state->set_ready(engine.handle);
  EXPECT_EQ(phase_name(state->phase()), "ready");
  auto handle = state->ready_engine();
  ASSERT_TRUE(handle);
  // Comparing the shared_ptrs shows that both sides point at one atomic flag, so a shutdown set
  // through the state is seen by the engine.
  EXPECT_EQ(handle->shutting_down, engine.handle.shutting_down);  // shares, never copies
}

TEST(ServerState, ShutdownSetsTheFlagOnceAndOffersOneMessage) {
  struct Case {
    std::string name;
    std::size_t depth;
    std::size_t filled;
    std::size_t expected_messages;
  };
  // In the full-queue case a depth of 1 already holds one request, so the shutdown message is
  // dropped and never waited for, yet the flag is still set.
  const Case cases[] = {{"room in the queue", 2, 0, 1}, {"full queue", 1, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = loading_state();
    FakeEngine engine(c.depth);
    for (std::size_t i = 0; i < c.filled; ++i) {
      ASSERT_EQ(engine.handle.queue.try_send(GenerationRequest{}), TrySendStatus::Sent);
    }
    state->set_ready(engine.handle);
    state->begin_shutdown();
    state->begin_shutdown();  // already shutting down: nothing more
    EXPECT_TRUE(engine.handle.shutting_down->load());
    EXPECT_FALSE(state->ready_engine());
    // Shutdown leaves the phase at ready; only the flag marks it, and ready_engine honours the
    // flag.
    EXPECT_EQ(phase_name(state->phase()), "ready");
    EXPECT_EQ(engine.shutdown_messages(), c.expected_messages);
  }
}

TEST(ServerState, EngineWhoseWorkerLeftIsNotReady) {
  auto state = loading_state();
  FakeEngine engine(1);
  state->set_ready(engine.handle);
  // Once the receiving end is closed, the state treats the worker as gone, and begin_shutdown then
  // leaves the flag unset.
  engine.queue.close();
  EXPECT_FALSE(state->ready_engine());
  state->begin_shutdown();
  EXPECT_FALSE(engine.handle.shutting_down->load());
}

}  // namespace
}  // namespace parvelin::serve

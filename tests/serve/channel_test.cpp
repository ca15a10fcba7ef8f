/*
 * Exercises the worker's channels: a bounded channel whose senders are copyable handles, a
 * one-value oneshot channel, and the request plumbing built on both. Closing follows handle
 * lifetimes. When the last sender goes, the receiver sees the end; when the receiver goes, every
 * sender fails and its gone-callbacks run. Wakers let a receiver be polled instead of blocking. A
 * generation request carries an admission oneshot, an event channel and a shared cancel flag.
 */
#include "serve/worker/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "serve/worker/generation.h"

namespace parvelin::serve {
namespace {

// Copies share one channel, which ends only after the last copy is gone. Values queued before that
// are still received in send order, followed by nullopt.
TEST(BoundedChannel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = bounded_channel<int>(4);
  {
    Sender<int> second = sender;
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(second.send(2));
  }
  EXPECT_TRUE(sender.send(3));
  { Sender<int> gone = std::move(sender); }
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), 3);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

// With capacity 1, the second try_send is refused as Full instead of waiting.
TEST(BoundedChannel, SendersSeeTheReceiverGo) {
  auto [sender, receiver] = bounded_channel<int>(1);
  std::atomic<int> callbacks{0};
  sender.on_receiver_gone([&] { ++callbacks; });
  EXPECT_EQ(sender.try_send(1), TrySendStatus::Sent);
  EXPECT_EQ(sender.try_send(2), TrySendStatus::Full);
  EXPECT_FALSE(sender.is_closed());
  { Receiver<int> gone = std::move(receiver); }
  // Dropping the receiver closed the channel and ran the registered callback exactly once.
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(3));
  EXPECT_EQ(sender.try_send(4), TrySendStatus::Closed);
  sender.on_receiver_gone([&] { ++callbacks; });  // already gone: runs at once
  EXPECT_EQ(callbacks.load(), 2);
}

// Capacity 2 makes the producer block many times, yet all 100 values must arrive in order, and the
// end comes only after the thread exits.
TEST(BoundedChannel, FullChannelMakesTheSenderWaitWithoutLosingValues) {
  auto [sender, receiver] = bounded_channel<int>(2);
  std::thread producer([s = std::move(sender)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.send(i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(receiver.receive(), i);
  producer.join();
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(BoundedChannel, SenderWaitingOnAFullChannelFailsWhenTheReceiverCloses) {
  // The channel already holds one value, so the producer's send either blocks or finds the channel
  // closed; either way, close makes it return false.
  auto [sender, receiver] = bounded_channel<int>(1);
  ASSERT_TRUE(sender.send(0));
  std::thread producer([s = std::move(sender)]() mutable { EXPECT_FALSE(s.send(1)); });
  receiver.close();
  producer.join();
}

// A zero wait on an empty channel returns nullopt and sets timed_out. A queued value is returned
// at once and clears it.
TEST(BoundedChannel, ReceiveForReportsALapse) {
  auto [sender, receiver] = bounded_channel<int>(1);
  bool timed_out = false;
  EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(0), timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  ASSERT_TRUE(sender.send(5));
  EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(0), timed_out), 5);
  EXPECT_FALSE(timed_out);
}

TEST(OneshotChannel, CarriesOneValueOrTheSendersAbsence) {
  {
    auto [sender, receiver] = oneshot_channel<int>();
    EXPECT_TRUE(sender.send(7));
    EXPECT_EQ(receiver.receive(), 7);
  }
  {
    auto [sender, receiver] = oneshot_channel<int>();
    { OneshotSender<int> gone = std::move(sender); }
    EXPECT_EQ(receiver.receive(), std::nullopt);
  }
  {
    auto [sender, receiver] = oneshot_channel<int>();
    { OneshotReceiver<int> gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send(1));
  }
}

// The waker fires at registration if a value is waiting, on each later send, and when the last
// sender goes. is_finished becomes true only at that point.
TEST(BoundedChannel, WakerLetsAReceiverResumeWithoutBlocking) {
  auto [sender, receiver] = bounded_channel<int>(4);
  ASSERT_TRUE(sender.send(1));
  int wakes = 0;
  receiver.set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);  // a value was already queued
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(sender.try_send(2), TrySendStatus::Sent);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_FALSE(receiver.is_finished());
  { Sender<int> gone = std::move(sender); }
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(receiver.is_finished());
}

// try_receive nests optionals: an empty outer one means the answer is still pending, and an empty
// inner one means the sender went without answering.
TEST(OneshotChannel, PollingSeesPendingAnswerAndAbsence) {
  {
    auto [sender, receiver] = oneshot_channel<int>();
    int wakes = 0;
    receiver.set_waker([&] { ++wakes; });
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    EXPECT_TRUE(sender.send(4));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(receiver.try_receive(), std::optional<std::optional<int>>(4));
  }
  {
    auto [sender, receiver] = oneshot_channel<int>();
    { OneshotSender<int> gone = std::move(sender); }
    int wakes = 0;
    receiver.set_waker([&] { ++wakes; });
    EXPECT_EQ(wakes, 1);
    auto answer = receiver.try_receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
  }
}

// What a handler sees when the worker rejects a request and drops it.
TEST(GenerationRequest, RejectedAtAdmissionGetsNoEvent) {
  // The worker thread owns the request, answers admission, then destroys it, which ends the event
  // channel without any event.
  GenerationRequest request;
  RequestChannels channels = attach_channels(request);
  std::thread worker([r = std::move(request)]() mutable {
    EXPECT_TRUE(r.admission.send(Admission::rejected("prompt encoded to zero tokens")));
  });
  worker.join();
  auto admission = channels.admission.receive();
  ASSERT_TRUE(admission.has_value());
  EXPECT_FALSE(admission->is_ok());
  EXPECT_EQ(admission->error, "prompt encoded to zero tokens");
  EXPECT_EQ(channels.events.receive(), std::nullopt);
}

// Events sent before the request is dropped stay queued for the receiver. After the terminal
// Finished event, the channel simply ends.
TEST(GenerationRequest, NothingFollowsTheTerminalEvent) {
  GenerationRequest request;
  RequestChannels channels = attach_channels(request);
  ASSERT_TRUE(request.admission.send(Admission::ok(3)));
  ASSERT_TRUE(request.events.send(event::PromptTokens{3}));
  ASSERT_TRUE(request.events.send(event::Token{{"hi", std::nullopt, 9}}));
  ASSERT_TRUE(request.events.send(event::Finished{FinishReason::Length}));
  { GenerationRequest dropped = std::move(request); }

  EXPECT_EQ(channels.admission.receive()->prompt_tokens, 3u);
  std::vector<GenerationEvent> events;
  while (auto e = channels.events.receive()) events.push_back(std::move(*e));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<event::PromptTokens>(events[0]).count, 3u);
  EXPECT_EQ(std::get<event::Token>(events[1]).record.token, 9u);
  EXPECT_FALSE(is_terminal(events[1]));
  EXPECT_TRUE(is_terminal(events[2]));
  EXPECT_EQ(finish_reason_debug(std::get<event::Finished>(events[2]).reason), "Length");
  EXPECT_EQ(finish_reason_log(FinishReason::Eos), "eos");
}

// The watcher is another handle to the event channel. Dropping the handler's receiver runs its
// callback, which sets the shared cancel flag, and later sends fail.
TEST(GenerationRequest, WatcherSetsCancelWhenTheHandlerSideGoes) {
  GenerationRequest request;
  RequestChannels channels = attach_channels(request);
  Sender<GenerationEvent> watcher = request.events;
  watcher.on_receiver_gone([cancel = request.cancel] { cancel->store(true); });
  EXPECT_FALSE(request.cancel->load());
  { Receiver<GenerationEvent> gone = std::move(channels.events); }
  EXPECT_TRUE(request.cancel->load());
  EXPECT_FALSE(request.events.send(event::PromptTokens{1}));
}

}  // namespace
}  // namespace parvelin::serve

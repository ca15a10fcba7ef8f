// The event-stream answer of a streaming chat completion: a detached task turns the worker's
// events into chunk events, and the response body delivers them with keep-alive comments.
#pragma once

#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/model_family.h"
#include "serve/api/chat_response.h"
#include "serve/http/http_message.h"
#include "serve/worker/channel.h"
#include "serve/worker/generation.h"

namespace parvelin::serve {

// Capacity of the channel between the stream task and the response body.
inline constexpr std::size_t kResponseChannelCapacity = 64;
// Quiet time after which the body sends a keep-alive comment.
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

// One data event: a "data: " line per line of `text`, then an empty line.
std::string sse_data_event(std::string_view text);

struct StreamSetup {
  std::string completion_id;
  std::string model_id;
  const model::ModelFamily* family = nullptr;
  bool enable_thinking = false;
  bool include_usage = false;
};

// Runs the whole stream on the calling thread, sending frames into `out` until done or the
// receiver of `out` is gone. Exceptions are caught and logged.
void run_response_stream(StreamSetup setup, Receiver<GenerationEvent> events,
                         Sender<std::string> out);

// The body side: frames from `frames`, or a keep-alive comment after `keep_alive` of quiet. Sets
// `cancel` when dropped. Its finish() waits for `producer_ended`, when given, to count down.
std::shared_ptr<StreamedBody> stream_body(Receiver<std::string> frames, CancelFlag cancel,
                                          std::chrono::milliseconds keep_alive = kKeepAliveInterval,
                                          std::shared_ptr<std::latch> producer_ended = nullptr);

// 200 text/event-stream; starts run_response_stream on a thread of its own, which the body's
// finish() waits for.
HttpResponse sse_response(StreamSetup setup, Receiver<GenerationEvent> events, CancelFlag cancel);

// Stream tasks sse_response started that have not ended yet (for tests).
size_t running_response_streams();

}  // namespace parvelin::serve

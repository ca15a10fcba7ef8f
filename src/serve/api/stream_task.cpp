#include "serve/api/stream_task.h"

#include <atomic>
#include <exception>
#include <latch>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "serve/api/response_logprobs.h"
#include "serve/api/response_tool_calls.h"
#include "serve/http/task_threads.h"
#include "serve/worker/worker_log.h"

namespace parvelin::serve {
namespace {

// How often the task looks for a dropped body while waiting for the worker.
constexpr std::chrono::milliseconds kDropPollInterval{50};

constexpr std::string_view kMissingTerminalEvent =
    R"({"error":{"code":"generation_error","message":"generation ended without a terminal event","type":"server_error"}})";

void log_with_id(LogLevel level, std::string message, const std::string& id,
                 std::vector<LogField> more = {}) {
  std::vector<LogField> fields{{"request_id", id}};
  for (auto& field : more) fields.push_back(std::move(field));
  log_event({level, std::move(message), std::move(fields)});
}

std::string generation_error_json(const std::string& message) {
  model::Json error = {
      {"code", "generation_error"}, {"message", message}, {"type", "server_error"}};
  return model::compact_json(model::Json{{"error", std::move(error)}});
}

class StreamTask {
 public:
  StreamTask(StreamSetup setup, Receiver<GenerationEvent> events, Sender<std::string> out)
      : setup_(std::move(setup)),
        events_(std::move(events)),
        out_(std::move(out)),
        assembler_(setup_.family->new_tool_parser(setup_.enable_thinking)),
        created_(unix_seconds_now()) {}

  void run() {
    ChunkDelta role;
    role.role = std::string(kAssistantRole);
    if (!send_choice(std::move(role), std::nullopt, std::nullopt, "role")) return;
    for (;;) {
      if (out_.is_closed()) {
        log_with_id(LogLevel::Debug, "response stream receiver dropped while awaiting generation",
                    setup_.completion_id);
        return;
      }
      bool timed_out = false;
      std::optional<GenerationEvent> event = events_.receive_for(kDropPollInterval, timed_out);
      if (timed_out) continue;
      if (!event && out_.is_closed()) continue;  // the client went away; logged above
      if (!event) return missing_terminal();
      if (auto* prompt = std::get_if<event::PromptTokens>(&*event)) {
        prompt_tokens_ = prompt->count;
      } else if (auto* token = std::get_if<event::Token>(&*event)) {
        if (!on_token(token->record)) return;
      } else if (auto* finished = std::get_if<event::Finished>(&*event)) {
        return finish(finished->reason);
      } else {
        return generation_error(std::get<event::Error>(*event).message);
      }
    }
  }

 private:
  bool on_token(const TokenRecord& record) {
    if (completion_tokens_ < UINT32_MAX) ++completion_tokens_;
    if (record.logprob) pending_.records.push_back(token_logprob(*record.logprob));
    return send_pieces(assembler_->feed(record.text), "token");
  }

  bool send_pieces(const model::OutputEvents& pieces, std::string_view stage) {
    for (const auto& piece : pieces) {
      ChunkDelta delta;
      if (piece.kind == model::OutputEventKind::kContent) {
        delta.content = piece.text;
      } else {
        delta.reasoning_content = piece.text;
      }
      std::optional<ChoiceLogprobs> logprobs;
      auto attributed = attribute_logprobs(pending_, piece.text);
      if (!attributed.empty()) logprobs = ChoiceLogprobs{std::move(attributed)};
      if (!send_choice(std::move(delta), std::move(logprobs), std::nullopt, stage)) return false;
    }
    return true;
  }

  void finish(FinishReason reason) {
    if (!send_pieces(assembler_->finish(), "assembler_flush")) return;
    const bool has_calls = assembler_->has_tool_calls();
    ChunkDelta delta;
    if (has_calls)
      delta.tool_calls = number_tool_calls(collect_tool_calls(assembler_->tool_calls()));
    std::string finish_reason(finish_reason_text(reason, has_calls));
    if (!send_choice(std::move(delta), std::nullopt, std::move(finish_reason), "final_chunk")) {
      return;
    }
    if (setup_.include_usage) {
      ChatCompletionChunk chunk = empty_chunk();
      chunk.usage = make_usage(prompt_tokens_, completion_tokens_);
      if (!send_chunk(chunk, "usage")) return;
    }
    send_frame(sse_data_event("[DONE]"), "done");
  }

  void generation_error(const std::string& message) {
    if (send_frame(sse_data_event(generation_error_json(message)), "generation_error")) {
      send_frame(sse_data_event("[DONE]"), "error_done");
    }
  }

  void missing_terminal() {
    log_with_id(LogLevel::Error, "generation channel closed without a terminal event",
                setup_.completion_id);
    if (send_frame(sse_data_event(kMissingTerminalEvent), "missing_terminal_event")) {
      send_frame(sse_data_event("[DONE]"), "missing_terminal_done");
    }
  }

  ChatCompletionChunk empty_chunk() const {
    ChatCompletionChunk chunk;
    chunk.id = setup_.completion_id;
    chunk.created = created_;
    chunk.model = setup_.model_id;
    return chunk;
  }

  bool send_choice(ChunkDelta delta, std::optional<ChoiceLogprobs> logprobs,
                   std::optional<std::string> finish_reason, std::string_view stage) {
    ChatCompletionChunk chunk = empty_chunk();
    chunk.choices.push_back(
        ChunkChoice{0, std::move(delta), std::move(logprobs), std::move(finish_reason)});
    return send_chunk(chunk, stage);
  }

  bool send_chunk(const ChatCompletionChunk& chunk, std::string_view stage) {
    std::string text;
    try {
      text = to_json(chunk);
    } catch (const std::exception& error) {
      log_with_id(LogLevel::Error, "failed to serialize SSE event", setup_.completion_id,
                  {{"stage", std::string(stage)}, {"error", std::string(error.what())}});
      return false;
    }
    return send_frame(sse_data_event(text), stage);
  }

  bool send_frame(std::string frame, std::string_view stage) {
    if (out_.send(std::move(frame))) return true;
    log_with_id(LogLevel::Debug, "response stream receiver dropped", setup_.completion_id,
                {{"stage", std::string(stage)}});
    return false;
  }

  StreamSetup setup_;
  Receiver<GenerationEvent> events_;
  Sender<std::string> out_;
  std::unique_ptr<model::ToolCallParser> assembler_;
  uint64_t created_;
  uint32_t prompt_tokens_ = 0;
  uint32_t completion_tokens_ = 0;
  PendingLogprobs pending_;
};

class ChannelBody : public StreamedBody {
 public:
  ChannelBody(Receiver<std::string> frames, CancelFlag cancel, std::chrono::milliseconds keep_alive,
              std::shared_ptr<std::latch> producer_ended)
      : frames_(std::move(frames)),
        cancel_(std::move(cancel)),
        keep_alive_(keep_alive),
        producer_ended_(std::move(producer_ended)) {}
  ~ChannelBody() override { abandon(); }

  void abandon() override {
    cancel_->store(true);
    frames_.close();
  }

  // The task sees the closed channel within one poll of the worker's events.
  void finish() override {
    abandon();
    if (producer_ended_) producer_ended_->wait();
  }

  std::optional<std::string> next() override {
    bool timed_out = false;
    std::optional<std::string> frame = frames_.receive_for(keep_alive_, timed_out);
    if (timed_out) return std::string(kKeepAliveComment);
    return frame;
  }

 private:
  Receiver<std::string> frames_;
  CancelFlag cancel_;
  std::chrono::milliseconds keep_alive_;
  std::shared_ptr<std::latch> producer_ended_;
};

std::atomic<size_t> running_streams{0};

}  // namespace

std::string sse_data_event(std::string_view text) {
  std::string event;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of("\r\n", start);
    event += "data: ";
    event += text.substr(start, end == std::string_view::npos ? end : end - start);
    event += '\n';
    if (end == std::string_view::npos) break;
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  event += '\n';
  return event;
}

void run_response_stream(StreamSetup setup, Receiver<GenerationEvent> events,
                         Sender<std::string> out) {
  const std::string id = setup.completion_id;
  try {
    StreamTask(std::move(setup), std::move(events), std::move(out)).run();
  } catch (...) {
    log_with_id(LogLevel::Error, "response stream task panicked", id);
  }
}

std::shared_ptr<StreamedBody> stream_body(Receiver<std::string> frames, CancelFlag cancel,
                                          std::chrono::milliseconds keep_alive,
                                          std::shared_ptr<std::latch> producer_ended) {
  return std::make_shared<ChannelBody>(std::move(frames), std::move(cancel), keep_alive,
                                       std::move(producer_ended));
}

HttpResponse sse_response(StreamSetup setup, Receiver<GenerationEvent> events, CancelFlag cancel) {
  auto [sender, receiver] = bounded_channel<std::string>(kResponseChannelCapacity);
  // std::function wants a copyable task; the stream's ends are not.
  auto task =
      std::make_shared<std::tuple<StreamSetup, Receiver<GenerationEvent>, Sender<std::string>>>(
          std::move(setup), std::move(events), std::move(sender));
  auto ended = std::make_shared<std::latch>(1);
  ++running_streams;
  try {
    run_task([task, ended] {
      auto& [stream_setup, stream_events, stream_out] = *task;
      run_response_stream(std::move(stream_setup), std::move(stream_events), std::move(stream_out));
      --running_streams;
      ended->count_down();
    });
  } catch (...) {
    --running_streams;
    throw;
  }
  HttpResponse response;
  response.headers.emplace_back("content-type", "text/event-stream");
  response.headers.emplace_back("cache-control", "no-cache");
  response.stream =
      stream_body(std::move(receiver), std::move(cancel), kKeepAliveInterval, std::move(ended));
  return response;
}

size_t running_response_streams() { return running_streams.load(); }

}  // namespace parvelin::serve

#include "serve/api/chat_handler.h"

#include <chrono>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "serve/api/chat_response.h"
#include "serve/api/error_body.h"
#include "serve/api/request_id.h"
#include "serve/api/request_validation.h"
#include "serve/api/response_logprobs.h"
#include "serve/api/response_tool_calls.h"
#include "serve/api/status_routes.h"
#include "serve/api/stream_task.h"
#include "serve/http/http_auth.h"
#include "serve/worker/worker_log.h"

namespace parvelin::serve {
namespace {

HttpResponse invalid_request(const std::string& message) {
  return error_response(400, message, "invalid_request");
}

HttpResponse worker_unavailable() {
  return error_response(503, "inference worker unavailable", "worker_unavailable");
}

std::optional<std::string> check_logprob_options(const ChatCompletionRequest& request) {
  if (!request.top_logprobs) return std::nullopt;
  if (request.logprobs != true) return "top_logprobs requires logprobs=true";
  if (*request.top_logprobs > 5) return "top_logprobs must be between 0 and 5";
  return std::nullopt;
}

// What the non-stream path gathers from the worker's events.
struct Collected {
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  PendingLogprobs pending;
  std::vector<TokenLogprob> attributed;
  std::optional<FinishReason> finish;
};

void attribute_all(Collected& collected, const model::OutputEvents& pieces) {
  for (const auto& piece : pieces) {
    for (auto& record : attribute_logprobs(collected.pending, piece.text)) {
      collected.attributed.push_back(std::move(record));
    }
  }
}

HttpResponse completion_body(const std::string& id, const std::string& model_id,
                             model::ToolCallParser& assembler, Collected& collected) {
  attribute_all(collected, assembler.finish());
  const bool has_calls = assembler.has_tool_calls();
  Choice choice;
  choice.finish_reason = std::string(finish_reason_text(*collected.finish, has_calls));
  if (has_calls) choice.message.tool_calls = collect_tool_calls(assembler.tool_calls());
  if (!(assembler.content().empty() && has_calls)) choice.message.content = assembler.content();
  if (!assembler.reasoning().empty()) choice.message.reasoning_content = assembler.reasoning();
  if (!collected.attributed.empty()) {
    choice.logprobs = ChoiceLogprobs{std::move(collected.attributed)};
  }
  ChatCompletion completion;
  completion.id = id;
  completion.created = unix_seconds_now();
  completion.model = model_id;
  completion.choices.push_back(std::move(choice));
  completion.usage = make_usage(collected.prompt_tokens, collected.completion_tokens);
  HttpResponse response;
  response.headers.emplace_back("content-type", "application/json");
  response.body = to_json(completion);
  return response;
}

HttpResponse collect_generation(const std::string& id, const std::string& model_id,
                                const model::ModelFamily& family, bool thinking,
                                Receiver<GenerationEvent>& events, const ClientWatch* client) {
  auto assembler = family.new_tool_parser(thinking);
  Collected collected;
  while (auto event = events.receive()) {
    if (auto* prompt = std::get_if<event::PromptTokens>(&*event)) {
      collected.prompt_tokens = prompt->count;
    } else if (auto* token = std::get_if<event::Token>(&*event)) {
      if (collected.completion_tokens < UINT32_MAX) ++collected.completion_tokens;
      if (token->record.logprob)
        collected.pending.records.push_back(token_logprob(*token->record.logprob));
      attribute_all(collected, assembler->feed(token->record.text));
    } else if (auto* finished = std::get_if<event::Finished>(&*event)) {
      collected.finish = finished->reason;
      return completion_body(id, model_id, *assembler, collected);
    } else {
      return error_response(500, std::get<event::Error>(*event).message, "generation_error");
    }
  }
  // A client that went away stopped the generation; nobody reads this answer.
  if (client == nullptr || !client->gone()) {
    log_event({LogLevel::Error,
               "generation channel closed without a terminal event",
               {{"request_id", id}}});
  }
  return error_response(500, "generation ended without a terminal event", "generation_error");
}

// The second sender of a request's events, held until the handler's end is gone or its client
// is; either sets the cancel flag. Releasing the sender lets a handler whose client has gone see
// the end of the events once the worker has dropped the request.
class DisconnectWatch {
 public:
  DisconnectWatch(Sender<GenerationEvent> events, CancelFlag cancel)
      : events_(std::move(events)), cancel_(std::move(cancel)) {}

  void fire() {
    cancel_->store(true);
    std::optional<Sender<GenerationEvent>> released;
    std::lock_guard lock(mutex_);
    released.swap(events_);
  }

 private:
  std::mutex mutex_;
  std::optional<Sender<GenerationEvent>> events_;
  CancelFlag cancel_;
};

}  // namespace

void watch_client_disconnect(Sender<GenerationEvent> events, CancelFlag cancel,
                             std::shared_ptr<ClientWatch> client) {
  Sender<GenerationEvent> probe = events;
  auto watch = std::make_shared<DisconnectWatch>(std::move(events), std::move(cancel));
  probe.on_receiver_gone([watch] { watch->fire(); });
  if (client) client->on_gone([watch] { watch->fire(); });
}

HttpResponse chat_completions(const ServerState& state, const RouteState& routes,
                              const HttpRequest& http, ChatBody body) {
  if (auto refused = check_api_key(state.api_key(), http.headers)) return std::move(*refused);
  if (!body) return json_rejection_response(body.error());
  const ChatCompletionRequest& request = *body;
  const auto received_at = std::chrono::steady_clock::now();

  if (!request.model.empty() && request.model != state.model_id()) {
    return error_response(404, "requested model is not available", "model_not_found");
  }
  const std::optional<EngineHandle> engine = state.ready_engine();
  if (!engine) return readiness_error(routes);
  const model::ModelFamily& family = state.model_family();
  if (!engine->info || family.name() != engine->info->model_family) {
    return error_response(503, "engine model family does not match this server", "model_mismatch");
  }
  auto tool_choice_none = validate_messages(request);
  if (!tool_choice_none) return invalid_request(tool_choice_none.error().message());
  if (auto message = check_logprob_options(request)) return invalid_request(*message);
  if (auto refused = validate_unsupported_options(request); !refused) {
    return invalid_request(refused.error().message());
  }
  auto render = validate_reasoning_effort(request, family);
  if (!render) return invalid_request(render.error().message());

  std::span<const model::Json> tools;
  if (!*tool_choice_none && request.tools) tools = *request.tools;
  std::string prompt = family.render_prompt(request.messages, tools, *render);

  auto sampling = validate_sampling(request, family);
  if (!sampling) return invalid_request(sampling.error().message());
  auto max_tokens = validate_max_tokens(request, engine->info->context_window_tokens);
  if (!max_tokens) return invalid_request(max_tokens.error().message());
  auto stop = validate_stop(request);
  if (!stop) return invalid_request(stop.error().message());

  const bool stream = request.stream == true;
  const bool include_usage = request.stream_options && request.stream_options->include_usage;
  const std::string model_id = state.model_id();
  const std::string id = new_completion_id();

  GenerationRequest generation;
  generation.request_id = id;
  generation.prompt = std::move(prompt);
  generation.stop = std::move(*stop);
  generation.sampling = *sampling;
  generation.max_tokens = *max_tokens;
  generation.logprobs = request.logprobs == true;
  generation.top_logprobs = request.top_logprobs.value_or(0);
  generation.received_at = received_at;
  CancelFlag cancel = generation.cancel;
  RequestChannels channels = attach_channels(generation);
  Sender<GenerationEvent> watcher_events = generation.events;
  generation.enqueued_at = std::chrono::steady_clock::now();

  Sender<WorkerMessage> queue = engine->queue;
  switch (queue.try_send(WorkerMessage(std::move(generation)))) {
    case TrySendStatus::Full: {
      HttpResponse full = error_response(429, "inference queue is full", "queue_full");
      full.headers.emplace_back("retry-after", std::to_string(kQueueFullRetryAfterSeconds));
      return full;
    }
    case TrySendStatus::Closed:
      return worker_unavailable();
    case TrySendStatus::Sent:
      break;
  }
  watch_client_disconnect(std::move(watcher_events), cancel, http.client);

  std::optional<Admission> admission = channels.admission.receive();
  if (!admission) return worker_unavailable();
  if (!admission->is_ok()) return invalid_request(*admission->error);

  const bool thinking = render->enable_thinking;
  if (stream) {
    return sse_response(StreamSetup{id, model_id, &family, thinking, include_usage},
                        std::move(channels.events), std::move(cancel));
  }
  return collect_generation(id, model_id, family, thinking, channels.events, http.client.get());
}

ChatHandler make_chat_handler(std::shared_ptr<const ServerState> state) {
  auto routes = std::make_shared<const RouteState>(route_state_of(state));
  return [state = std::move(state), routes](const HttpRequest& request, ChatBody body) {
    return chat_completions(*state, *routes, request, std::move(body));
  };
}

}  // namespace parvelin::serve

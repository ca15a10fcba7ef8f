/*
 * Drives the chat completions handler against a fake engine that plays the worker, so every path
 * from request to answer can be checked without a model. Served builds server state with key
 * "key", optionally marks it ready with the fake engine's handle, and calls chat_completions
 * directly. The fake serve thread takes the queued request, records its cancel flag and rendered
 * prompt, answers admission, then sends scripted events. stream_frames runs the streaming task
 * alone over a prepared event channel, and one test puts the handler behind a real loopback
 * server.
 */
#include "serve/api/chat_handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "http_test_client.h"
#include "model/deepseek4_markers.h"
#include "model/model_family.h"
#include "serve/api/stream_task.h"
#include "serve/http/http_server.h"
#include "worker_fixture.h"

namespace parvelin::serve {
namespace {

using model::Json;

// Most tests use the deepseek4 family, whose tool-call markers also build the markup below.
const model::ModelFamily& family() { return model::deepseek4_family(); }

// A ready engine whose queue the test holds; `serve` plays the worker for one request.
struct FakeEngine {
  // The queue holds up to depth messages. family_name lets a test give the engine a family other
  // than the state's. The test keeps the receiver so it can inspect or answer whatever the handler
  // queues.
  explicit FakeEngine(std::size_t depth, std::string family_name = std::string(family().name())) {
    auto [sender, receiver] = bounded_channel<WorkerMessage>(depth);
    auto info = std::make_shared<EngineInfo>();
    info->model_family = std::move(family_name);
    info->context_window_tokens = 4096;
    handle = EngineHandle{std::move(sender), info, std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<WorkerJoinSlot>()};
    queue = std::move(receiver);
  }

  // Answers the next request with `admission`, then sends `events` when admitted.
  std::thread serve(Admission admission, std::vector<GenerationEvent> events) {
    // The thread copies admission and events, serves one message, and returns early if the queue
    // has ended. cancel and prompt are stored before admission is sent, so they can be read after
    // join. A rejected admission sends no events, and the request is destroyed when the thread
    // returns.
    return std::thread([this, admission, events] {
      auto message = queue.receive();
      if (!message) return;
      auto& request = std::get<GenerationRequest>(*message);
      cancel = request.cancel;
      prompt = request.prompt;
      const bool ok = admission.is_ok();
      request.admission.send(admission);
      if (!ok) return;
      for (const auto& event : events) request.events.send(event);
    });
  }

  EngineHandle handle;
  Receiver<WorkerMessage> queue;
  CancelFlag cancel;
  std::string prompt;  // as rendered for the last request served
};

// With ready false, the state never gets the engine handle, so requests see a loading server.
// Routes are derived after set_ready.
struct Served {
  explicit Served(bool ready = true, std::size_t depth = 4,
                  const model::ModelFamily& served_family = family())
      : engine(depth, std::string(served_family.name())) {
    state = ServerState::create("served-model", served_family, ModelFacts{}, std::string("key"));
    if (ready) state->set_ready(engine.handle);
    routes = route_state_of(state);
  }

  // Calls the handler directly with a bearer key and the body decoded by decode_chat_body; no HTTP
  // server is involved.
  HttpResponse post(const Json& body, std::string key = "key") {
    HttpRequest request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.headers = {{"authorization", "Bearer " + key}, {"content-type", "application/json"}};
    request.body = body.dump();
    return chat_completions(*state, routes, request, decode_chat_body(request));
  }

  FakeEngine engine;
  std::shared_ptr<ServerState> state;
  RouteState routes;
};

Json base_request() { return {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}; }

// These helpers read error.code and error.message from a JSON error body.
std::string error_code(const HttpResponse& response) {
  return Json::parse(response.body)["error"]["code"].get<std::string>();
}
std::string error_message(const HttpResponse& response) {
  return Json::parse(response.body)["error"]["message"].get<std::string>();
}

// A token event with the given text, an empty middle field and token id 1.
event::Token token(std::string text) { return event::Token{TokenRecord{std::move(text), {}, 1}}; }

// The cases fix the order of checks. The key comes before the body is parsed, the model name
// before readiness, readiness before message validation, and the logprobs requirement before the
// top_logprobs range, so "both" fails on the first. Every refusal is answered before anything
// reaches the queue.
TEST(ChatHandler, ChecksRunInOrderAndAnswerBeforeAnythingIsQueued) {
  struct Case {
    const char* name;
    bool ready;
    std::string key;
    Json body;
    unsigned status;
    std::string code;
    std::string message;
  };
  Json bad_messages = {{"messages", Json::array()}};
  Json other_model = base_request();
  other_model["model"] = "other";
  Json top_without = base_request();
  top_without["top_logprobs"] = 3;
  Json top_six = base_request();
  top_six["top_logprobs"] = 6;
  top_six["logprobs"] = true;
  Json both = top_six;
  both["logprobs"] = false;
  Json two_choices = base_request();
  two_choices["n"] = 2;
  const std::vector<Case> cases = {
      {"wrong key beats bad body", true, "nope", Json("not an object"), 401, "", ""},
      {"other model while loading", false, "key", other_model, 404, "model_not_found",
       "requested model is not available"},
      {"bad messages while loading", false, "key", bad_messages, 503, "not_ready", ""},
      {"top_logprobs without logprobs", true, "key", top_without, 400, "invalid_request",
       "top_logprobs requires logprobs=true"},
      {"top_logprobs above five", true, "key", top_six, 400, "invalid_request",
       "top_logprobs must be between 0 and 5"},
      {"first logprob check wins", true, "key", both, 400, "invalid_request",
       "top_logprobs requires logprobs=true"},
      {"two choices", true, "key", two_choices, 400, "invalid_request",
       "n must be 1: one choice is generated per request (got 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served(c.ready);
    HttpResponse response = served.post(c.body, c.key);
    EXPECT_EQ(response.status, c.status);
    // Cases with no code or message pin only the status.
    if (!c.code.empty()) {
      EXPECT_EQ(error_code(response), c.code);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(response), c.message);
    }
    // An empty try_receive shows that the refused request was never queued.
    EXPECT_FALSE(served.engine.queue.try_receive());
  }
}

TEST(ChatHandler, FamilyMismatchAndQueueStatesAreRefused) {
  {
    // An engine serving another family makes a ready state answer 503 model_mismatch.
    FakeEngine other(4, "other-family");
    Served served(false);
    served.state->set_ready(other.handle);
    HttpResponse response = served.post(base_request());
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(error_code(response), "model_mismatch");
  }
  {
    // A depth-1 queue already holding a shutdown message has no room left, so the post gets 429
    // queue_full with retry-after 1.
    Served served(true, 1);
    ASSERT_EQ(served.engine.handle.queue.try_send(ShutdownMessage{}), TrySendStatus::Sent);
    HttpResponse response = served.post(base_request());
    EXPECT_EQ(response.status, 429u);
    EXPECT_EQ(error_code(response), "queue_full");
    EXPECT_EQ(find_header(response.headers, "retry-after"), "1");
  }
}

TEST(ChatHandler, WorkerAdmissionRejectionOrSilenceIsReported) {
  {
    // A rejected admission becomes a 400 whose error message is the worker's text.
    Served served;
    std::thread worker =
        served.engine.serve(Admission::rejected("prompt encoded to zero tokens"), {});
    HttpResponse response = served.post(base_request());
    worker.join();
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(error_message(response), "prompt encoded to zero tokens");
  }
  {
    Served served;
    // The received message is destroyed when the lambda ends, which closes the admission sender
    // unanswered; the handler then reports 503 worker_unavailable.
    std::thread worker([&] { served.engine.queue.receive(); });  // drops it unanswered
    HttpResponse response = served.post(base_request());
    worker.join();
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(error_code(response), "worker_unavailable");
  }
}

TEST(ChatHandler, CollectsOneCompletionWithUsageCountingEveryToken) {
  // The pieces join into "Hello", but the empty third token still counts, so completion_tokens is
  // 3 and total_tokens is 3 + 3. An empty model field falls back to the served name, and Length
  // maps to "length".
  Served served;
  std::thread worker =
      served.engine.serve(Admission::ok(3), {event::PromptTokens{3}, token("Hel"), token("lo"),
                                             token(""), event::Finished{FinishReason::Length}});
  Json request = base_request();
  request["model"] = "";
  HttpResponse response = served.post(request);
  worker.join();
  ASSERT_EQ(response.status, 200u) << response.body;
  Json body = Json::parse(response.body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "served-model");
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("chatcmpl-"));
  const Json& choice = body["choices"][0];
  EXPECT_EQ(choice["message"]["content"], "Hello");
  EXPECT_EQ(choice["finish_reason"], "length");
  EXPECT_FALSE(choice.contains("logprobs"));
  EXPECT_EQ(body["usage"],
            (Json{{"prompt_tokens", 3}, {"completion_tokens", 3}, {"total_tokens", 6}}));
  // The handler's receiver is gone, so the watcher has cancelled the request.
  EXPECT_TRUE(served.engine.cancel->load());
}

// Eos with no tokens yields empty-string content and "stop". An Error event after text yields 500
// generation_error carrying the worker's message instead of the partial text.
TEST(ChatHandler, EmptyOutputIsAnEmptyStringAndErrorsBecome500) {
  {
    Served served;
    std::thread worker =
        served.engine.serve(Admission::ok(1), {event::Finished{FinishReason::Eos}});
    HttpResponse response = served.post(base_request());
    worker.join();
    Json body = Json::parse(response.body);
    EXPECT_EQ(body["choices"][0]["message"]["content"], "");
    EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
  }
  {
    Served served;
    std::thread worker =
        served.engine.serve(Admission::ok(1), {token("x"), event::Error{"backend failed"}});
    HttpResponse response = served.post(base_request());
    worker.join();
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(error_code(response), "generation_error");
    EXPECT_EQ(error_message(response), "backend failed");
  }
}

// One complete tool-call block of the served family's markup.
std::string tool_call_markup() {
  using namespace model::deepseek4;
  // The literal pieces complete the name attributes opened by kInvokeOpen and kParameterOpen, as
  // the rendered deepseek4 tail in the round-trip test shows.
  return std::string(kBlockOpen) + "\n" + std::string(kInvokeOpen) + "get_weather\">\n" +
         std::string(kParameterOpen) + "city\" string=\"true\">Paris" +
         std::string(kParameterClose) + "\n" + std::string(kInvokeClose) + "\n" +
         std::string(kBlockClose);
}

TEST(ChatHandler, ToolCallOnlyOutputHasNullContentAndToolCallsReason) {
  // When the output is only a tool call, content is JSON null and finish_reason is tool_calls. The
  // call gets a "call_" id, and its parameters become a JSON arguments string.
  Served served;
  std::thread worker = served.engine.serve(
      Admission::ok(1), {token(tool_call_markup()), event::Finished{FinishReason::Eos}});
  HttpResponse response = served.post(base_request());
  worker.join();
  ASSERT_EQ(response.status, 200u) << response.body;
  const Json choice = Json::parse(response.body)["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_TRUE(choice["message"]["content"].is_null());
  const Json& call = choice["message"]["tool_calls"][0];
  EXPECT_TRUE(call["id"].get<std::string>().starts_with("call_"));
  EXPECT_EQ(call["function"]["name"], "get_weather");
  EXPECT_EQ(call["function"]["arguments"], "{\"city\":\"Paris\"}");
}

// A client's tool loop through the server: the request offers a tool, the model calls it, the
// client sends the answer back as it received it (content null) with the tool's result, and the
// server renders the next turn. Each family writes nothing where the content was null.
TEST(ChatHandler, ToolCallRoundTripRendersTheAnswerBackWithoutNull) {
  // Each case gives a family, the token pieces its model emits for one get_weather call, and the
  // suffix the next rendered prompt must end with.
  struct Case {
    const model::ModelFamily& family;
    std::vector<std::string> pieces;  // what the model emits, one token each
    std::string expected_tail;        // the next prompt from the tool-call turn on
  };
  // The qwen35moe and glm52 cases split the reasoning, the think close and the call across tokens,
  // so the assembler must join them; deepseek4 emits the whole block as one token.
  const Case cases[] = {
      {model::deepseek4_family(),
       {tool_call_markup()},
       "<｜User｜>Weather in Paris?<｜Assistant｜></think>\n\n<｜DSML｜tool_calls>\n"
       "<｜DSML｜invoke name=\"get_weather\">\n"
       "<｜DSML｜parameter name=\"city\" string=\"true\">Paris</｜DSML｜parameter>\n"
       "</｜DSML｜invoke>\n</｜DSML｜tool_calls><｜end▁of▁sentence｜>"
       "<｜User｜><tool_result>18C</tool_result><｜Assistant｜></think>"},
      {model::qwen35moe_family(),
       {"Need the weather.", "</think>", "\n\n", "<tool_call>",
        "\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n",
        "</tool_call>"},
       "<|im_start|>user\nWeather in Paris?<|im_end|>\n<|im_start|>assistant\n<think>\n"
       "Need the weather.\n</think>\n\n<tool_call>\n<function=get_weather>\n<parameter=city>\n"
       "Paris\n</parameter>\n</function>\n</tool_call><|im_end|>\n<|im_start|>user\n"
       "<tool_response>\n18C\n</tool_response><|im_end|>\n<|im_start|>assistant\n<think>\n"},
      {model::glm52_family(),
       {"Need the weather.", "</think>", "<tool_call>",
        "get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value>", "</tool_call>"},
       "<|user|>Weather in Paris?<|assistant|><think>Need the weather.</think>"
       "<tool_call>get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value></tool_call>"
       "<|observation|><tool_response>18C</tool_response><|assistant|><think>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family.name()));
    // Each family gets its own server, so the rendered prompt uses that family's template.
    Served served(true, 4, c.family);
    Json request = base_request();
    request["messages"][0]["content"] = "Weather in Paris?";
    request["tools"] = Json::parse(
        R"([{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
            "properties":{"city":{"type":"string"}}}}}])");

    // The first turn must produce one tool call with null content. That answer is sent back
    // unchanged, followed by a tool message carrying the call's id.
    std::vector<GenerationEvent> emitted;
    for (const std::string& piece : c.pieces) emitted.push_back(token(piece));
    emitted.push_back(event::Finished{FinishReason::Eos});
    std::thread worker = served.engine.serve(Admission::ok(1), emitted);
    HttpResponse first = served.post(request);
    worker.join();
    ASSERT_EQ(first.status, 200u) << first.body;
    const Json answer = Json::parse(first.body)["choices"][0]["message"];
    ASSERT_TRUE(answer["content"].is_null()) << answer.dump();
    ASSERT_EQ(answer["tool_calls"].size(), 1u) << answer.dump();

    request["messages"].push_back(answer);
    request["messages"].push_back(
        {{"role", "tool"}, {"tool_call_id", answer["tool_calls"][0]["id"]}, {"content", "18C"}});
    // The second worker only finishes. What matters is the prompt it captured, which renders the
    // whole conversation.
    worker = served.engine.serve(Admission::ok(1), {event::Finished{FinishReason::Eos}});
    HttpResponse next = served.post(request);
    worker.join();
    ASSERT_EQ(next.status, 200u) << next.body;
    const std::string& prompt = served.engine.prompt;
    // The null content of the echoed answer must not appear anywhere in the prompt as text.
    EXPECT_EQ(prompt.find("null"), std::string::npos) << prompt;
    EXPECT_TRUE(prompt.ends_with(c.expected_tail)) << prompt;
  }
}

// Runs the stream task over `events` (then the channel ends) and returns every frame.
std::vector<std::string> stream_frames(std::vector<GenerationEvent> events, bool usage) {
  // All events are sent and the sender dropped before the task starts, so the channel ends right
  // after them. The task then runs on this thread, and 256 slots hold every frame for try_receive
  // to drain.
  auto [event_sender, event_receiver] = bounded_channel<GenerationEvent>(kEventChannelCapacity);
  for (auto& event : events) event_sender.send(std::move(event));
  { auto dropped = std::move(event_sender); }
  auto [out, frames] = bounded_channel<std::string>(256);
  run_response_stream(StreamSetup{"chatcmpl-x", "served-model", &family(), false, usage},
                      std::move(event_receiver), std::move(out));
  std::vector<std::string> all;
  while (auto frame = frames.try_receive()) all.push_back(std::move(*frame));
  return all;
}

Json frame_json(const std::string& frame) {
  // Strips the 6-byte "data: " prefix and the 2-byte blank-line ending before parsing.
  EXPECT_TRUE(frame.starts_with("data: ") && frame.ends_with("\n\n")) << frame;
  return Json::parse(frame.substr(6, frame.size() - 8));
}

TEST(StreamTask, SendsRoleContentFinalUsageAndDoneInOrder) {
  // Six frames come out: role, two content chunks, a final chunk with an empty delta and "stop", a
  // usage chunk with no choices and total 2 prompt + 2 generated = 4, then [DONE]. Every JSON
  // frame carries the request id.
  auto frames = stream_frames(
      {event::PromptTokens{2}, token("Hi"), token("!"), event::Finished{FinishReason::Eos}}, true);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frame_json(frames[0])["choices"][0]["delta"], (Json{{"role", "assistant"}}));
  EXPECT_EQ(frame_json(frames[1])["choices"][0]["delta"]["content"], "Hi");
  EXPECT_EQ(frame_json(frames[2])["choices"][0]["delta"]["content"], "!");
  Json final_chunk = frame_json(frames[3]);
  EXPECT_EQ(final_chunk["choices"][0]["delta"], Json::object());
  EXPECT_EQ(final_chunk["choices"][0]["finish_reason"], "stop");
  Json usage = frame_json(frames[4]);
  EXPECT_EQ(usage["choices"], Json::array());
  EXPECT_EQ(usage["usage"]["total_tokens"], 4);
  EXPECT_EQ(frames[5], "data: [DONE]\n\n");
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(frame_json(frames[i])["id"], "chatcmpl-x");
}

TEST(StreamTask, ErrorsEndWithAnErrorEventAndDoneWithoutFinalChunk) {
  // An Error event after text gives role, content, the error event and [DONE], with no final
  // chunk.
  auto frames = stream_frames({token("a"), event::Error{"boom"}}, true);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2],
            "data: {\"error\":{\"code\":\"generation_error\",\"message\":\"boom\",\"type\":"
            "\"server_error\"}}\n\n");
  EXPECT_EQ(frames[3], "data: [DONE]\n\n");

  // A channel that ends with no terminal event gets a synthesized error frame, and the log line
  // names the request id.
  testing::LogCapture logs;
  frames = stream_frames({token("a")}, false);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frame_json(frames[2])["error"]["message"], "generation ended without a terminal event");
  EXPECT_EQ(frames[3], "data: [DONE]\n\n");
  EXPECT_EQ(testing::text_field(logs.last("generation channel closed without a terminal event"),
                                "request_id"),
            "chatcmpl-x");
}

TEST(StreamTask, DroppedBodyStopsTheTaskAndSetsTheCancelFlag) {
  // The body pulls frames with a 1 ms quiet time. Dropping it must stop the task even though no
  // generation event ever arrives, set the cancel flag, and drop the event receiver so the sender
  // sees it closed.
  auto [event_sender, event_receiver] = bounded_channel<GenerationEvent>(kEventChannelCapacity);
  auto [out, frames] = bounded_channel<std::string>(kResponseChannelCapacity);
  CancelFlag cancel = new_cancel_flag();
  auto body = stream_body(std::move(frames), cancel, std::chrono::milliseconds(1));
  std::thread task(run_response_stream,
                   StreamSetup{"chatcmpl-x", "served-model", &family(), false, false},
                   std::move(event_receiver), std::move(out));
  // With a 1 ms quiet time keep-alive comments may come before the role chunk; after it nothing
  // more arrives, so the body fills the quiet time with them.
  std::optional<std::string> frame = body->next();
  while (frame == std::string(kKeepAliveComment)) frame = body->next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->starts_with("data: "));  // the role chunk
  EXPECT_EQ(body->next(), std::string(kKeepAliveComment));
  body.reset();
  task.join();  // ends without any generation event
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(event_sender.is_closed());
}

TEST(StreamTask, ToolCallsAndHeldBackTextComeBeforeTheFinalChunk) {
  // " <" may begin a tool-call block, so "a" is sent first and the tail is flushed as its own
  // chunk at Length, before the final chunk. A whole tool-call block produces no content chunk;
  // the call rides on the final chunk as tool_calls index 0.
  auto frames = stream_frames({token("a <"), event::Finished{FinishReason::Length}}, false);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frame_json(frames[1])["choices"][0]["delta"]["content"], "a");
  EXPECT_EQ(frame_json(frames[2])["choices"][0]["delta"]["content"], " <");  // the flush
  EXPECT_EQ(frame_json(frames[3])["choices"][0]["finish_reason"], "length");

  frames = stream_frames({token(tool_call_markup()), event::Finished{FinishReason::Eos}}, false);
  ASSERT_EQ(frames.size(), 3u);  // role, final chunk, [DONE]
  const Json choice = frame_json(frames[1])["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_EQ(choice["delta"]["tool_calls"][0]["index"], 0);
  EXPECT_EQ(choice["delta"]["tool_calls"][0]["function"]["name"], "get_weather");
}

// A token with the record the sampler gives it when log-probabilities are asked for.
event::Token with_logprob(std::string text) {
  // Builds the record from the token's own text with value -0.5, so every record can be matched
  // back to its text.
  event::Token t = token(text);
  t.record.logprob = LogprobEntry{text, text, -0.5, {}};
  return t;
}

TEST(StreamTask, EachChunkCarriesTheLogprobsOfTheTextItDelivers) {
  auto frames = stream_frames({with_logprob("Hi"), with_logprob(" <"), with_logprob("x"),
                               event::Finished{FinishReason::Eos}},
                              false);
  // The five frames are role, "Hi" with one record, the released text with two records, a final
  // chunk without logprobs, and [DONE].
  ASSERT_EQ(frames.size(), 5u);
  const Json first = frame_json(frames[1])["choices"][0];
  EXPECT_EQ(first["delta"]["content"], "Hi");
  ASSERT_EQ(first["logprobs"]["content"].size(), 1u);
  EXPECT_EQ(first["logprobs"]["content"][0]["token"], "Hi");
  // " <" is held back and released together with "x": the piece carries both records.
  const Json second = frame_json(frames[2])["choices"][0];
  EXPECT_EQ(second["delta"]["content"], " <x");
  ASSERT_EQ(second["logprobs"]["content"].size(), 2u);
  EXPECT_EQ(second["logprobs"]["content"][1]["token"], "x");
  EXPECT_FALSE(frame_json(frames[3])["choices"][0].contains("logprobs"));
}

// The text the served family's assembler holds back (a tail that may begin a tool-call block, an
// open block) reaches the response when a think marker or the end decides it, and brings its
// tokens' records with it, in both response forms.
TEST(ChatHandler, EveryTokenThatReachesTheTextKeepsItsLogprobRecordOnce) {
  // The block-open marker minus its first character, so a token ending in "<" followed by this one
  // spells the whole marker across two tokens.
  const std::string dsml_rest(model::deepseek4::kBlockOpen.substr(1));
  // text_tokens counts the pieces that are not think markers: 7 of 10, 3 of 6 and 4 of 5. The
  // first case also splits one two-byte UTF-8 character across two tokens.
  const struct {
    const char* name;
    std::vector<std::string> reply;
    size_t text_tokens;
  } cases[] = {
      {"a think marker inside an open block",
       {"</think>", "a", ".\n\n<", dsml_rest, "\nf\xC3", "\xA9", "<think>", "r", "</think>", "b"},
       7},
      {"a held tail before a think marker",
       {"</think>", "a <", "<think>", "r", "</think>", "b"},
       3},
      {"a block still open at the end", {"</think>", "a", ".\n\n<", dsml_rest, "f"}, 4},
  };
  for (const auto& c : cases) {
    std::vector<GenerationEvent> events;
    std::string generated;
    for (const std::string& piece : c.reply) {
      events.push_back(with_logprob(piece));
      // generated is the text the records' bytes must rebuild; think markers are left out because
      // no record is expected for them.
      if (piece != "<think>" && piece != "</think>") generated += piece;
    }
    events.push_back(event::Finished{FinishReason::Eos});
    // The same events go both through the one-body handler, with logprobs requested, and through
    // the stream task.
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", one body"));
      std::vector<Json> choices;
      if (stream) {
        for (const std::string& frame : stream_frames(events, false)) {
          if (frame.starts_with("data: {")) choices.push_back(frame_json(frame)["choices"][0]);
        }
      } else {
        Served served;
        std::thread worker = served.engine.serve(Admission::ok(1), events);
        Json request = base_request();
        request["logprobs"] = true;
        HttpResponse response = served.post(request);
        worker.join();
        ASSERT_EQ(response.status, 200u) << response.body;
        choices.push_back(Json::parse(response.body)["choices"][0]);
      }
      std::string text;  // in the order it was sent, when streamed
      std::string record_bytes;
      size_t records = 0;
      for (const Json& choice : choices) {
        // One-body choices have no delta, so text is built and compared only when streamed. Both
        // keys are gathered so text counts whichever field carries it.
        const Json delta = choice.value("delta", Json::object());
        for (const char* key : {"content", "reasoning_content"}) {
          if (delta.contains(key)) text += delta[key].get<std::string>();
        }
        if (!choice.contains("logprobs")) continue;
        for (const Json& record : choice["logprobs"]["content"]) {
          ++records;
          for (const Json& byte : record["bytes"])
            record_bytes += static_cast<char>(byte.get<int>());
        }
      }
      // Each text token's record appears exactly once and in order, so the bytes rebuild the
      // generated text.
      EXPECT_EQ(records, c.text_tokens);
      EXPECT_EQ(record_bytes, generated);
      if (stream) {
        EXPECT_EQ(text, generated);
      }
    }
  }
}

TEST(StreamTask, MultiLineTextBecomesOneDataLinePerLine) {
  // Each line, split at a newline or CR-LF, gets its own data prefix, and one blank line ends the
  // event.
  EXPECT_EQ(sse_data_event("a\nb\r\nc"), "data: a\ndata: b\ndata: c\n\n");
  EXPECT_EQ(sse_data_event("[DONE]"), "data: [DONE]\n\n");
}

TEST(ChatHandler, StreamingRequestAnswersWithAnEventStream) {
  // With stream set, the response carries a stream body typed text/event-stream, and pieces are
  // pulled until it ends.
  Served served;
  std::thread worker =
      served.engine.serve(Admission::ok(1), {token("ok"), event::Finished{FinishReason::Eos}});
  Json request = base_request();
  request["stream"] = true;
  HttpResponse response = served.post(request);
  worker.join();
  ASSERT_EQ(response.status, 200u);
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(*find_header(response.headers, "content-type"), "text/event-stream");
  std::string all;
  while (auto piece = response.stream->next()) all += *piece;
  EXPECT_NE(all.find("\"content\":\"ok\""), std::string::npos);
  EXPECT_TRUE(all.ends_with("data: [DONE]\n\n"));
}

TEST(ChatHandler, EventStreamIsDeliveredOverLoopbackAsChunkedBody) {
  // Runs the same handler behind a real server on an ephemeral loopback port. The client reads the
  // chunked body through to [DONE], total_tokens is 2 prompt + 1 generated = 3, and the cancel
  // flag is set once the stream is over.
  Served served;
  auto router = build_router(std::make_shared<const RouteState>(served.routes), {},
                             make_chat_handler(served.state));
  ASSERT_TRUE(router);
  auto server =
      HttpServer::start("127.0.0.1", 0, std::make_shared<const HttpRouter>(std::move(*router)));
  ASSERT_TRUE(server);
  std::thread worker = served.engine.serve(
      Admission::ok(2), {event::PromptTokens{2}, token("hey"), event::Finished{FinishReason::Eos}});
  Json request = base_request();
  request["stream"] = true;
  request["stream_options"] = {{"include_usage", true}};
  testing::TestClient client((*server)->port());
  auto response = client.send(
      testing::http::verb::post, "/v1/chat/completions",
      {{"authorization", "Bearer key"}, {"content-type", "application/json"}}, request.dump());
  worker.join();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response[testing::http::field::content_type], "text/event-stream");
  EXPECT_EQ(response[testing::http::field::cache_control], "no-cache");
  const std::string& body = response.body();
  EXPECT_NE(body.find("\"content\":\"hey\""), std::string::npos);
  EXPECT_NE(body.find("\"total_tokens\":3"), std::string::npos);
  EXPECT_TRUE(body.ends_with("data: [DONE]\n\n"));
  (*server)->stop();
  EXPECT_TRUE(served.engine.cancel->load());
}

}  // namespace
}  // namespace parvelin::serve

#include "serve/worker/generation_loop.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/tokenizer_test_vocab.h"
#include "serve/worker_fixture.h"
#include "support/fake_backend.h"

namespace parvelin::serve {
namespace {

using parvelin::testing::BackendScript;
using testing::count_field;
using testing::describe;
using testing::text_field;
using Strings = std::vector<std::string>;

constexpr uint64_t kVocab = 257;  // 256 byte tokens and one end marker
constexpr TokenId kEnd = 256;

BackendDescriptor loop_descriptor() {
  return BackendDescriptor{"loop-backend", "qwen35moe",  "qwen35moe",  "loop-v1", {3}, {1},
                           "loop-v1",      "loop model", std::nullopt, false};
}

NativeEngineError boom() { return NativeEngineError::of(NativeErrorKind::ExecutionFailed, "boom"); }

// The model spells `text` after the prompt (one byte per token) and then ends.
std::function<TokenId(const std::vector<TokenId>&)> spells(std::string text, std::size_t prompt) {
  return [text = std::move(text), prompt](const std::vector<TokenId>& held) {
    const std::size_t i = held.size() - prompt;
    return i < text.size() ? TokenId{static_cast<unsigned char>(text[i])} : kEnd;
  };
}

struct RunResult {
  std::optional<Admission> admission;
  std::vector<GenerationEvent> events;
};

class GenerationLoop : public ::testing::Test {
 protected:
  GenerationLoop()
      : factory_(loop_descriptor(), kVocab),
        engine_({}, BackendSelection({}, factory_),
                parvelin::testing::make_tokenizer({"<|im_end|>"}, {}),
                std::make_unique<parvelin::testing::ScriptedBackend>(factory_.descriptor(), kVocab,
                                                                     script_),
                kVocab) {
    const std::vector<std::string_view> family = {"<|im_end|>"};
    specials_ = build_special_token_list(
        family, [this](std::string_view text) { return engine_.token_id(text); });
  }

  RunResult run(const std::string& prompt, uint64_t max_tokens, Strings stop = {},
                const std::function<void(GenerationRequest&)>& adjust = {}) {
    GenerationRequest request;
    request.request_id = "chatcmpl-test";
    request.prompt = prompt;
    request.max_tokens = max_tokens;
    request.stop = std::move(stop);
    request.sampling.temperature = 0.0f;
    request.sampling.seed = 7;
    request.received_at = request.enqueued_at = std::chrono::steady_clock::now();
    RequestChannels channels = attach_channels(request);
    if (adjust) adjust(request);
    generate(WorkerSession{engine_, specials_, segments_, prefix_, stop_ids_}, std::move(request),
             shutting_down_);
    RunResult result;
    result.admission = channels.admission.receive();
    while (auto event = channels.events.try_receive()) result.events.push_back(std::move(*event));
    return result;
  }

  LogEvent summary() const { return logs_.last("generation finished"); }

  std::shared_ptr<BackendScript> script_ = std::make_shared<BackendScript>();
  parvelin::testing::ScriptedFactory factory_;
  NativeEngine engine_;
  SpecialTokenList specials_;
  SegmentCache segments_;
  SessionPrefix prefix_;
  std::vector<TokenId> stop_ids_ = {kEnd};
  std::atomic<bool> shutting_down_{false};
  testing::LogCapture logs_;
};

TEST_F(GenerationLoop, EndOfSequenceFirstLeavesAnExactHitForTheSamePrompt) {
  script_->next = [](const auto&) { return kEnd; };
  RunResult first = run("abc", 8);
  ASSERT_TRUE(first.admission && first.admission->is_ok());
  EXPECT_EQ(first.admission->prompt_tokens, 3u);
  EXPECT_EQ(describe(first.events), (Strings{"prompt:3", "finished:eos"}));
  EXPECT_EQ(count_field(summary(), "generated_tokens"), 0u);
  Strings fields;
  for (const auto& f : summary().fields) fields.push_back(f.name);
  EXPECT_EQ(fields, (Strings{"request_id",
                             "outcome",
                             "request_duration_ms",
                             "queue_wait_ms",
                             "tokenization_ms",
                             "prompt_tokens",
                             "prefix_match_tokens",
                             "prefix_retained_tokens",
                             "prefix_reuse_ms",
                             "prefill_tokens",
                             "prefill_mode",
                             "prefill_ms",
                             "prefill_tokens_per_second",
                             "generated_tokens",
                             "decode_ms",
                             "decode_tokens_per_second",
                             "cache_hits",
                             "cache_misses",
                             "cache_hit_percent",
                             "car_substitutions",
                             "car_avoided_loads"}));
  EXPECT_EQ(text_field(summary(), "prefill_mode"), "batched");
  EXPECT_EQ(script_->checkpoints, 1);
  for (const auto& m : logs_.messages()) EXPECT_NE(m, "first token generated");

  RunResult second = run("abc", 8);
  EXPECT_EQ(describe(second.events), (Strings{"prompt:3", "finished:eos"}));
  EXPECT_EQ(text_field(summary(), "prefill_mode"), "cache-hit");
  EXPECT_EQ(count_field(summary(), "prefill_tokens"), 0u);
  EXPECT_EQ(count_field(summary(), "prefix_retained_tokens"), 3u);
  EXPECT_EQ(script_->prefills.size(), 1u);
  EXPECT_EQ(script_->checkpoints, 1);
}

TEST_F(GenerationLoop, FedOutputIsReusedAndTheLastPromptTokenFedAgain) {
  RunResult first = run("abc", 3);
  EXPECT_EQ(describe(first.events),
            (Strings{"prompt:3", "token:x", "token:x", "token:x", "finished:length"}));
  // The last token allowed by max tokens is never fed.
  EXPECT_EQ(script_->forwards, (std::vector<std::pair<TokenId, int32_t>>{{'x', 3}, {'x', 4}}));
  EXPECT_EQ(prefix_.tokens, (std::vector<TokenId>{'a', 'b', 'c', 'x', 'x'}));

  run("abc", 1);
  EXPECT_EQ(script_->restores.back(), 2u);
  EXPECT_EQ(script_->prefills.back(), (std::pair<std::vector<TokenId>, int32_t>{{'c'}, 2}));
  EXPECT_EQ(count_field(summary(), "prefill_tokens"), 1u);
  EXPECT_EQ(count_field(summary(), "prefix_match_tokens"), 3u);

  // A follow-up that repeats the prompt and the fed output needs no prefill.
  run("abc", 3);
  const std::size_t prefills = script_->prefills.size();
  RunResult follow_up = run("abcxx", 1);
  EXPECT_EQ(describe(follow_up.events), (Strings{"prompt:5", "token:x", "finished:length"}));
  EXPECT_EQ(script_->prefills.size(), prefills);
  EXPECT_EQ(text_field(summary(), "prefill_mode"), "cache-hit");
}

TEST_F(GenerationLoop, DeclinedPrefillFeedsThePromptTokenByToken) {
  script_->decline_prefill = true;
  RunResult result = run("ab<|im_end|>", 1);
  EXPECT_EQ(describe(result.events), (Strings{"prompt:3", "token:x", "finished:length"}));
  EXPECT_EQ(script_->forwards,
            (std::vector<std::pair<TokenId, int32_t>>{{'a', 0}, {'b', 1}, {kEnd, 2}}));
  EXPECT_EQ(text_field(summary(), "prefill_mode"), "sequential");
  EXPECT_EQ(logs_.last("using sequential prefill fallback").level, LogLevel::Debug);
  EXPECT_TRUE(prefix_.valid);
}

TEST_F(GenerationLoop, AdmissionFollowsTheContextWindow) {
  struct Case {
    std::string prompt;
    std::optional<std::string> rejection;
    Strings events;
  };
  script_->context = 4;
  const Case cases[] = {
      {"abc", std::nullopt, {"prompt:3", "token:x", "finished:length"}},
      {"abcd", "prompt has 4 tokens but the session context size is 4", {}},
      {"", "prompt encoded to zero tokens", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const std::size_t forwards = script_->forwards.size();
    RunResult result = run(c.prompt, 100);
    ASSERT_TRUE(result.admission);
    EXPECT_EQ(result.admission->error, c.rejection);
    EXPECT_EQ(describe(result.events), c.events);
    EXPECT_EQ(script_->forwards.size(), forwards);  // no room to feed the generated token
  }
}

TEST_F(GenerationLoop, StopSequenceEndsOutputBeforeTheStopText) {
  script_->next = spells("hi END more", 3);
  RunResult result = run("abc", 20, {"END"});
  Strings expected = {"prompt:3", "token:h", "token:i", "token: ", "finished:eos"};
  EXPECT_EQ(describe(result.events), expected);
  EXPECT_EQ(text_field(summary(), "outcome"), "eos");

  // Held-back text is released when the length limit ends the output.
  script_->next = spells("hi EN", 3);
  prefix_.clear();
  result = run("abc", 5, {"END"});
  expected = {"prompt:3", "token:h", "token:i", "token: ", "token:E", "token:N", "finished:length"};
  EXPECT_EQ(describe(result.events), expected);
}

TEST_F(GenerationLoop, LogprobsAccompanyEachToken) {
  RunResult result = run("abc", 1, {}, [](GenerationRequest& r) {
    r.logprobs = true;
    r.top_logprobs = 2;
  });
  ASSERT_EQ(result.events.size(), 3u);
  const auto& record = std::get<event::Token>(result.events[1]).record;
  ASSERT_TRUE(record.logprob);
  EXPECT_EQ(record.logprob->token, "x");
  ASSERT_EQ(record.logprob->top_logprobs.size(), 2u);
  EXPECT_EQ(record.logprob->top_logprobs[0].token, "x");
}

TEST_F(GenerationLoop, CancelAndShutdownStopDecodingAtTheNextCheck) {
  struct Case {
    bool shutdown;
    Strings events;
    std::string outcome;
  };
  const Case cases[] = {
      {false, {"prompt:3", "token:x", "token:x"}, "client_disconnected"},
      {true, {"prompt:3", "token:x", "token:x", "error:server is shutting down"}, "shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    shutting_down_ = false;
    prefix_.clear();
    CancelFlag cancel;
    script_->on_forward = [&](int32_t position) {
      if (position == 4) (c.shutdown ? shutting_down_ : *cancel) = true;
    };
    RunResult result = run("abc", 10, {}, [&](GenerationRequest& r) { cancel = r.cancel; });
    EXPECT_EQ(describe(result.events), c.events);
    EXPECT_EQ(text_field(summary(), "outcome"), c.outcome);
    // The session still describes the backend: prompt plus both fed tokens.
    EXPECT_TRUE(prefix_.valid);
    EXPECT_EQ(prefix_.tokens.size(), 5u);
    EXPECT_TRUE(prefix_.logits.has_value());
  }
}

TEST_F(GenerationLoop, PrefillStoppedByAFlagIsNotReportedAsAFailure) {
  struct Case {
    bool shutdown;
    Strings events;
    std::string log;
  };
  const Case cases[] = {
      {false, {"prompt:3"}, "request cancelled"},
      {true, {"prompt:3", "error:server is shutting down"}, "generation stopped during shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    shutting_down_ = false;
    CancelFlag cancel;
    script_->on_prefill = [&] { (c.shutdown ? shutting_down_ : *cancel) = true; };
    RunResult result = run("abc", 4, {}, [&](GenerationRequest& r) { cancel = r.cancel; });
    EXPECT_EQ(describe(result.events), c.events);
    EXPECT_EQ(logs_.messages().back(), c.log);
    EXPECT_FALSE(prefix_.valid);
  }
}

TEST_F(GenerationLoop, CancelledOrShutDownBeforeStartGetsNoAnswer) {
  RunResult cancelled = run("abc", 4, {}, [](GenerationRequest& r) { *r.cancel = true; });
  EXPECT_FALSE(cancelled.admission);
  EXPECT_TRUE(cancelled.events.empty());
  EXPECT_EQ(logs_.messages().back(), "request cancelled");

  shutting_down_ = true;
  RunResult stopped = run("abc", 4);
  EXPECT_FALSE(stopped.admission);
  EXPECT_TRUE(stopped.events.empty());
  EXPECT_EQ(logs_.messages().back(), "generation stopped during shutdown");
  EXPECT_TRUE(script_->prefills.empty());
}

TEST_F(GenerationLoop, HandlerGoneBeforeAdmissionEndsTheRequestUnprefilled) {
  GenerationRequest request;
  request.request_id = "chatcmpl-gone";
  request.prompt = "abc";
  request.sampling.seed = 7;
  { RequestChannels channels = attach_channels(request); }
  generate(WorkerSession{engine_, specials_, segments_, prefix_, stop_ids_}, std::move(request),
           shutting_down_);
  EXPECT_EQ(logs_.messages().back(), "request cancelled");
  EXPECT_TRUE(script_->prefills.empty());
  EXPECT_TRUE(script_->restores.empty());
}

TEST_F(GenerationLoop, BackendFailuresReachTheClientAsText) {
  struct Case {
    std::string name;
    std::function<void(BackendScript&)> arrange;
    std::string error;
    bool prefix_valid;
  };
  const Case cases[] = {
      {"prefill", [](BackendScript& s) { s.prefill_error = boom(); }, "prefill failed: boom",
       false},
      {"sequential",
       [](BackendScript& s) {
         s.decline_prefill = true;
         s.forward_error = boom();
       },
       "forward failed at prompt token 0: boom", false},
      {"decode",
       [](BackendScript& s) { s.on_forward = [&s](int32_t) { s.forward_error = boom(); }; },
       "forward failed: boom", false},
      {"prompt length", [](BackendScript& s) { s.prompt_length_error = boom(); },
       "prompt setup failed: boom", false},
      {"reset",
       [](BackendScript& s) {
         s.extra_kept = 1;
         s.reset_error = boom();
       },
       "prefix cache setup failed: boom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *script_ = BackendScript{};
    prefix_.clear();
    c.arrange(*script_);
    RunResult result = run("abc", 4);
    ASSERT_FALSE(result.events.empty());
    EXPECT_EQ(describe(result.events.back()), "error:" + c.error);
    EXPECT_EQ(prefix_.valid, c.prefix_valid);
    EXPECT_EQ(text_field(logs_.last("generation failed"), "error"), c.error);
  }
}

TEST_F(GenerationLoop, BackendKeepingMoreThanAskedIsResetAndFullyPrefilled) {
  run("abc", 1);
  script_->extra_kept = 1;
  RunResult result = run("abd", 1);
  EXPECT_EQ(describe(result.events), (Strings{"prompt:3", "token:x", "finished:length"}));
  const LogEvent warning = logs_.last("backend returned an invalid retained prefix; resetting");
  EXPECT_EQ(count_field(warning, "matched_tokens"), 2u);
  EXPECT_EQ(count_field(warning, "retained_tokens"), 3u);
  EXPECT_EQ(script_->resets, 1);
  EXPECT_EQ(script_->prefills.back(),
            (std::pair<std::vector<TokenId>, int32_t>{{'a', 'b', 'd'}, 0}));
}

TEST_F(GenerationLoop, FailedCheckpointOnlyWarns) {
  script_->checkpoint_error = boom();
  RunResult result = run("abc", 1);
  EXPECT_EQ(describe(result.events), (Strings{"prompt:3", "token:x", "finished:length"}));
  const LogEvent warning =
      logs_.last("failed to save prefix checkpoint; continuing without rollback point");
  EXPECT_EQ(count_field(warning, "position"), 3u);
  EXPECT_EQ(text_field(warning, "error"), "boom");
}

TEST_F(GenerationLoop, ExactHitWithoutCachedLogitsStartsOver) {
  run("abc", 1);
  prefix_.logits.reset();  // as after a request that ended without keeping them
  prefix_.tokens.resize(3);
  script_->held.resize(3);
  RunResult result = run("abc", 1);
  EXPECT_EQ(describe(result.events), (Strings{"prompt:3", "token:x", "finished:length"}));
  logs_.last("exact prefix hit has no cached logits; resetting");
  EXPECT_EQ(script_->resets, 1);
  EXPECT_EQ(script_->prefills.back().second, 0);
}

}  // namespace
}  // namespace parvelin::serve

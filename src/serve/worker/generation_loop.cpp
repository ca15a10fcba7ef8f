/*
 * Runs one generation request on the worker thread. RequestRun::run encodes the prompt, answers
 * admission, reuses the longest matching part of the session's cached prefix, announces the prompt
 * size, prefills the rest, then samples and feeds tokens until a stop token, stop sequence,
 * max_tokens, cancellation, shutdown or error. SessionPrefix carries across requests the tokens
 * the backend holds, the logits after the last of them, and a valid flag; a failed reset, setup,
 * forward or prefill call clears it. Early ends return through end_early; only a request reaching
 * decode goes through finish, which logs full statistics.
 */
#include "serve/worker/generation_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/prefill.h"
#include "serve/worker/logprobs.h"
#include "serve/worker/sampler.h"
#include "serve/worker/stop_matcher.h"
#include "serve/worker/worker_log.h"

namespace parvelin::serve {
namespace {

using Clock = std::chrono::steady_clock;

// Positions go to the backend as int32_t, so a prompt or retained prefix longer than this is
// refused.
constexpr uint64_t kMaxBackendPosition = std::numeric_limits<int32_t>::max();
constexpr std::string_view kShuttingDown = "server is shutting down";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The 1e-9 s floor keeps a zero-length phase from dividing by zero; 0 tokens gives 0.
double tokens_per_second(uint64_t tokens, double ms) {
  return static_cast<double>(tokens) / std::max(ms / 1000.0, 1e-9);
}

// Deltas saturate at 0, so a counter lower after than before logs 0 instead of wrapping around.
uint64_t increase(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

// What the decode loop of one request keeps from step to step.
struct DecodeState {
  Sampler sampler;
  // Tokens sampled and kept for this request; its size is checked against max_tokens.
  std::vector<TokenId> generated;
  StopMatcher matcher;
  // The prompt followed by the generated tokens.
  std::vector<TokenId> context;
  // Per-token occurrence counts used by the penalties, increased once per kept token.
  OutputCounts counts;
  // Logit entries changed by apply_penalties; undone on each path that ends decoding after
  // sampling, so the logits finish stores in the prefix carry no penalties.
  LogitRestoreList restore;
  // Next backend position to feed; starts at the prompt length, e.g. 10 for a 10-token prompt.
  std::size_t position = 0;
};

// Per-request state of one run of the generation loop; the long-lived state lives in the session.
class RequestRun {
 public:
  // Holds a reference to the shutdown flag, which must outlive the run.
  RequestRun(WorkerSession session, GenerationRequest request, const std::atomic<bool>& shutdown)
      : s_(session), req_(std::move(request)), shutting_down_(shutdown) {}

  void run();

 private:
  bool cancelled() const { return req_.cancel->load(); }
  bool shutting_down() const { return shutting_down_.load(); }
  const std::string& id() const { return req_.request_id; }

  bool admit();
  std::optional<std::size_t> reuse_prefix();
  bool reset_session(std::size_t& retained);
  bool prepare_prompt_length();
  bool prefill(std::size_t retained);
  // The request has ended early; what ended it is already sent.
  struct Ended {};
  Result<std::vector<float>, Ended> prefill_step(std::size_t i);
  void checkpoint(std::size_t retained);
  GenerationOutcome decode();
  std::optional<GenerationOutcome> decode_step(DecodeState& d);
  std::optional<GenerationOutcome> emit_token(DecodeState& d, TokenId token);
  std::optional<GenerationOutcome> feed(DecodeState& d, TokenId token);
  GenerationOutcome finish_length(StopMatcher& matcher);
  void finish(const GenerationOutcome& outcome, std::size_t generated);
  void end_early(const GenerationOutcome& outcome) { log_generation_outcome(id(), outcome); }

  GenerationOutcome send_error(std::string text);
  GenerationOutcome reject_shutting_down();
  GenerationOutcome send_finished(FinishReason reason);
  bool send_tokens(std::vector<TokenRecord> records);
  GenerationOutcome disconnected_before_terminal(std::string field, std::string value);

  WorkerSession s_;
  GenerationRequest req_;
  const std::atomic<bool>& shutting_down_;

  std::vector<TokenId> prompt_;
  // Logits for the next token to sample; moved into the prefix by finish.
  std::optional<std::vector<float>> logits_;
  // Prompt tokens that matched the cached prefix; only logged.
  std::size_t matched_ = 0;
  // Prompt tokens the backend kept; prefill starts at this position.
  std::size_t retained_ = 0;
  // Which prefill path ran, for the log: "cache-hit", "batched" or "sequential".
  std::string_view prefill_mode_ = "cache-hit";
  double queue_wait_ms_ = 0, tokenization_ms_ = 0, prefix_reuse_ms_ = 0, prefill_ms_ = 0;
  double decode_ms_ = 0;
  std::size_t generated_count_ = 0;
  // Taken just before prefill, so finish logs only this request's cache hits and misses.
  CacheStats stats_before_;
};

// The terminal event could not be delivered, so ClientDisconnected replaces the intended outcome.
GenerationOutcome RequestRun::disconnected_before_terminal(std::string field, std::string value) {
  log_event({LogLevel::Debug,
             "client disconnected before terminal event",
             {{"request_id", id()}, {std::move(field), std::move(value)}}});
  return outcome::ClientDisconnected{};
}

GenerationOutcome RequestRun::send_error(std::string text) {
  // Failed is returned only when the client actually received the error event.
  if (req_.events.send(event::Error{text})) return outcome::Failed{std::move(text)};
  return disconnected_before_terminal("error", std::move(text));
}

GenerationOutcome RequestRun::reject_shutting_down() {
  if (req_.events.send(event::Error{std::string(kShuttingDown)})) return outcome::Shutdown{};
  return disconnected_before_terminal("error", std::string(kShuttingDown));
}

GenerationOutcome RequestRun::send_finished(FinishReason reason) {
  if (req_.events.send(event::Finished{reason})) return outcome::Finished{reason};
  return disconnected_before_terminal("reason", std::string(finish_reason_log(reason)));
}

// Stops at the first failed send; the remaining records are dropped and false tells the caller the
// client is gone.
bool RequestRun::send_tokens(std::vector<TokenRecord> records) {
  for (auto& record : records) {
    if (!req_.events.send(event::Token{std::move(record)})) return false;
  }
  return true;
}

// Sends exactly one admission reply. An empty prompt, or one that fills the context, is rejected:
// with context 4096, a 4096-token prompt is refused and a 4095-token one caps max_tokens at 1.
bool RequestRun::admit() {
  if (prompt_.empty()) {
    req_.admission.send(Admission::rejected("prompt encoded to zero tokens"));
    return false;
  }
  const uint64_t context = s_.engine.context_size();
  if (context <= prompt_.size()) {
    req_.admission.send(Admission::rejected("prompt has " + std::to_string(prompt_.size()) +
                                            " tokens but the session context size is " +
                                            std::to_string(context)));
    return false;
  }
  // E.g. context 4096, prompt 4000, max_tokens 500: lowered to 96.
  req_.max_tokens = std::min<uint64_t>(req_.max_tokens, context - prompt_.size());
  // A failed send means the handler stopped waiting; nothing more is sent for this request.
  if (!req_.admission.send(Admission::ok(prompt_.size()))) {
    end_early(outcome::ClientDisconnected{});
    return false;
  }
  return true;
}

// Clears the prefix and the backend session; false (the request has ended) when the reset fails.
bool RequestRun::reset_session(std::size_t& retained) {
  // Cleared before the backend reset, so a failed reset still leaves the prefix invalid.
  s_.prefix.clear();
  auto reset = s_.engine.reset();
  if (!reset) {
    end_early(send_error("prefix cache setup failed: " + reset.error().message));
    return false;
  }
  retained = 0;
  return true;
}

// The number of prompt tokens the session keeps, or none when the request has ended.
std::optional<std::size_t> RequestRun::reuse_prefix() {
  SessionPrefix& prefix = s_.prefix;
  // 0 whenever the prefix is not valid.
  matched_ = prefix.common_prefix_length(prompt_);
  std::size_t keep = matched_;
  // E.g. cache [a b c d], prompt [a b c]: matched is 3, keep becomes 2, and c is prefilled again
  // at position 2.
  if (prefix.valid && matched_ == prompt_.size() && prefix.tokens.size() > matched_) {
    keep = prompt_.size() - 1;  // feed the last prompt token again so it yields logits
  }
  std::size_t retained = 0;
  bool reset = false;
  // Returns how many tokens the backend actually kept, which may be fewer than asked.
  auto kept = s_.engine.restore_prefix(keep);
  if (!kept) {
    log_event({LogLevel::Warn,
               "prefix retention failed; resetting",
               {{"request_id", id()},
                {"matched_tokens", uint64_t{matched_}},
                {"error", kept.error().message}}});
    reset = true;
  } else if (*kept > keep || (prefix.valid && *kept > prefix.tokens.size())) {
    log_event({LogLevel::Warn,
               "backend returned an invalid retained prefix; resetting",
               {{"request_id", id()},
                {"matched_tokens", uint64_t{matched_}},
                {"retained_tokens", *kept}}});
    reset = true;
  } else if (prefix.valid && *kept == prefix.tokens.size()) {
    retained = *kept;
  } else if (prefix.tokens.size() < *kept) {
    reset = true;
  } else {
    prefix.tokens.resize(*kept);
    prefix.logits.reset();
    prefix.valid = true;
    retained = *kept;
  }
  if (reset && !reset_session(retained)) return std::nullopt;
  // A fully retained prompt is only usable with the logits after its last token; without them the
  // session is reset and the whole prompt prefilled from position 0.
  if (retained == prompt_.size() && !prefix.logits) {
    log_event({LogLevel::Warn,
               "exact prefix hit has no cached logits; resetting",
               {{"request_id", id()}, {"retained_tokens", uint64_t{retained}}}});
    auto again = s_.engine.reset();
    if (!again) {
      prefix.clear();
      end_early(send_error("reset failed: " + again.error().message));
      return std::nullopt;
    }
    // Leaves an empty but valid prefix so prefill records the prompt from position 0.
    prefix.clear();
    prefix.valid = true;
    retained = 0;
  }
  return retained;
}

bool RequestRun::prepare_prompt_length() {
  if (prompt_.size() > kMaxBackendPosition) {
    end_early(send_error("prompt length exceeds backend ABI"));
    return false;
  }
  auto set = s_.engine.set_prompt_length(prompt_.size());
  if (!set) {
    s_.prefix.clear();
    end_early(send_error("prompt setup failed: " + set.error().message));
    return false;
  }
  return true;
}

// Feeds prompt token i alone at position i, checking cancel and shutdown before each token, and
// records it in the prefix only after a successful forward so the prefix lists exactly what the
// backend holds.
Result<std::vector<float>, RequestRun::Ended> RequestRun::prefill_step(std::size_t i) {
  if (cancelled() || shutting_down()) {
    s_.prefix.clear();
    // A cancelled client gets no event; shutdown sends the shutdown error.
    end_early(cancelled() ? GenerationOutcome{outcome::ClientDisconnected{}}
                          : reject_shutting_down());
    return unexpected(Ended{});
  }
  auto logits = s_.engine.forward(prompt_[i], static_cast<int32_t>(i));
  if (!logits) {
    s_.prefix.clear();
    end_early(send_error("forward failed at prompt token " + std::to_string(i) + ": " +
                         logits.error().message));
    return unexpected(Ended{});
  }
  s_.prefix.tokens.push_back(prompt_[i]);
  return std::move(*logits);
}

// On a cache hit the cached logits move out of the prefix; otherwise the prompt from position
// retained is prefilled, e.g. prompt 10 and retained 6 feeds 4 tokens at positions 6 to 9.
bool RequestRun::prefill(std::size_t retained) {
  SessionPrefix& prefix = s_.prefix;
  if (retained == prompt_.size()) {
    logits_ = std::move(prefix.logits);
    prefix.logits.reset();
    prefill_mode_ = "cache-hit";
    return true;
  }
  prefix.logits.reset();
  if (retained > kMaxBackendPosition) {
    end_early(send_error("prefix position exceeds backend ABI"));
    return false;
  }
  std::vector<TokenId> rest(prompt_.begin() + static_cast<std::ptrdiff_t>(retained), prompt_.end());
  auto logits = s_.engine.prefill(rest, static_cast<int32_t>(retained),
                                  CancelFlags{req_.cancel.get(), &shutting_down_});
  if (!logits) {
    prefix.clear();
    // Cancellation is tested first, so a departed client is sent nothing while a shutdown still
    // sends its error.
    if (cancelled()) {
      end_early(outcome::ClientDisconnected{});
    } else if (shutting_down()) {
      end_early(reject_shutting_down());
    } else {
      end_early(send_error("prefill failed: " + logits.error().message));
    }
    return false;
  }
  auto run = finish_prefill<Ended>(
      std::move(*logits), rest.size(),
      [&]() -> Result<void, Ended> {
        log_event({LogLevel::Debug, "using sequential prefill fallback", {{"request_id", id()}}});
        prefill_mode_ = "sequential";
        return {};
      },
      [&](std::size_t k) { return prefill_step(retained + k); });
  if (!run) return false;
  if (run->path == PrefillPath::kBatched) {
    // Only the batched path appends here, since prefill_step already recorded each token on the
    // sequential path.
    prefix.tokens.insert(prefix.tokens.end(), rest.begin(), rest.end());
    prefill_mode_ = "batched";
  }
  logits_ = std::move(run->logits);
  // Marked valid only once every prompt token is recorded.
  prefix.valid = true;
  return true;
}

void RequestRun::checkpoint(std::size_t retained) {
  // A full cache hit fed nothing new, so no checkpoint is saved; a failed save is only logged and
  // decoding goes on.
  if (retained >= prompt_.size()) return;
  auto saved = s_.engine.checkpoint_prefix();
  if (!saved) {
    log_event({LogLevel::Warn,
               "failed to save prefix checkpoint; continuing without rollback point",
               {{"request_id", id()},
                {"position", uint64_t{prompt_.size()}},
                {"error", saved.error().message}}});
  }
}

GenerationOutcome RequestRun::finish_length(StopMatcher& matcher) {
  // The result of send_tokens is not checked; send_finished decides the outcome.
  send_tokens(matcher.take_pending());
  return send_finished(FinishReason::Length);
}

GenerationOutcome RequestRun::decode() {
  auto sampler = Sampler::create(req_.sampling);
  // Fails before any backend call, so the prefix is left as prefill recorded it.
  if (!sampler) return send_error(sampler.error().message());
  DecodeState d{std::move(*sampler), {}, StopMatcher(req_.stop), prompt_, {}, {}, prompt_.size()};
  // Reservations are capped at 2^20 entries so a huge max_tokens or repetition window does not
  // allocate up front.
  d.generated.reserve(static_cast<std::size_t>(std::min<uint64_t>(req_.max_tokens, 1u << 20)));
  d.restore.reserve(
      static_cast<std::size_t>(std::min<uint64_t>(req_.sampling.repetition_window, 1u << 20)));
  while (true) {
    if (auto done = decode_step(d)) return std::move(*done);
  }
}

// Checks cancel, shutdown and the token limit before sampling; returns an outcome when the request
// ends, or empty to run another step.
std::optional<GenerationOutcome> RequestRun::decode_step(DecodeState& d) {
  if (cancelled()) return outcome::ClientDisconnected{};
  if (shutting_down()) return reject_shutting_down();
  if (d.generated.size() >= req_.max_tokens) return finish_length(d.matcher);
  if (!logits_) {
    s_.prefix.clear();
    return send_error("missing logits");
  }
  d.restore.clear();
  // Penalties change logits_ in place using the context and counts, recording each change in
  // restore.
  apply_penalties(d.sampler, *logits_, d.context, d.counts, d.restore);
  const TokenId token = sample_token(d.sampler, *logits_, s_.engine.vocab_size());
  // A sampled stop token ends the request with Eos; it is never sent as text, added to the
  // context, or fed.
  if (std::find(s_.stop_token_ids.begin(), s_.stop_token_ids.end(), token) !=
      s_.stop_token_ids.end()) {
    restore_logits(*logits_, d.restore);
    send_tokens(d.matcher.take_pending());
    return send_finished(FinishReason::Eos);
  }
  if (auto done = emit_token(d, token)) {
    restore_logits(*logits_, d.restore);
    return done;
  }
  // Recorded only after emit_token, so emit_token sees generated empty for the first token.
  d.generated.push_back(token);
  generated_count_ = d.generated.size();
  d.context.push_back(token);
  ++d.counts[token];
  // The last allowed token is not fed: the logits that sampled it stay in logits_, so the prefix,
  // which ends before that token, and its cached logits still agree.
  if (d.generated.size() >= req_.max_tokens) {
    restore_logits(*logits_, d.restore);
    return finish_length(d.matcher);
  }
  return feed(d, token);
}

// Passes the sampled token through the stop matcher to the client; an outcome when that ends the
// request.
std::optional<GenerationOutcome> RequestRun::emit_token(DecodeState& d, TokenId token) {
  std::string text = s_.engine.token_text(token);
  if (d.generated.empty()) {
    log_event({LogLevel::Info,
               "first token generated",
               {{"request_id", id()}, {"time_to_first_token_ms", ms_since(req_.received_at)}}});
  }
  std::optional<LogprobEntry> logprob;
  // Computed on the penalized logits, since restore has not run yet.
  if (req_.logprobs) {
    auto entry = compute_token_logprobs(s_.engine, *logits_, s_.engine.vocab_size(), token,
                                        req_.top_logprobs, text);
    if (!entry) return send_error(entry.error().message());
    logprob = std::move(*entry);
  }
  // The matcher may hold text back that could begin a stop sequence; released holds the records it
  // lets out now.
  StopPush push = d.matcher.push(TokenRecord{std::move(text), std::move(logprob), token});
  if (!send_tokens(std::move(push.released))) return outcome::ClientDisconnected{};
  // A stop sequence ends with Eos, the same reason as a stop token.
  if (push.stop_reached) return send_finished(FinishReason::Eos);
  return std::nullopt;
}

std::optional<GenerationOutcome> RequestRun::feed(DecodeState& d, TokenId token) {
  // On success the token joins the prefix and position advances, keeping prefix and backend in
  // step.
  auto next = s_.engine.forward(token, static_cast<int32_t>(d.position));
  if (!next) {
    s_.prefix.clear();
    return send_error("forward failed: " + next.error().message);
  }
  s_.prefix.tokens.push_back(token);
  logits_ = std::move(*next);
  ++d.position;
  return std::nullopt;
}

void RequestRun::finish(const GenerationOutcome& result, std::size_t generated) {
  // Logits are cached only while the prefix is valid; after a cleared prefix they are dropped.
  if (s_.prefix.valid) {
    s_.prefix.logits = std::move(logits_);
  }
  logits_.reset();
  const CacheStats after = s_.engine.cache_stats();
  const uint64_t hits = increase(stats_before_.hits, after.hits);
  const uint64_t misses = increase(stats_before_.misses, after.misses);
  if (const auto* failed = std::get_if<outcome::Failed>(&result)) {
    log_event(
        {LogLevel::Error, "generation failed", {{"request_id", id()}, {"error", failed->error}}});
  }
  // E.g. 10 prompt tokens with 6 retained gives 4.
  const uint64_t prefill_tokens = prompt_.size() - retained_;
  // E.g. 30 hits and 10 misses give 75.0; no lookups give 0.
  const double hit_percent =
      hits + misses == 0 ? 0.0
                         : static_cast<double>(hits) * 100.0 / static_cast<double>(hits + misses);
  log_event({LogLevel::Info,
             "generation finished",
             {{"request_id", id()},
              {"outcome", std::string(outcome_summary(result))},
              {"request_duration_ms", ms_since(req_.received_at)},
              {"queue_wait_ms", queue_wait_ms_},
              {"tokenization_ms", tokenization_ms_},
              {"prompt_tokens", uint64_t{prompt_.size()}},
              {"prefix_match_tokens", uint64_t{matched_}},
              {"prefix_retained_tokens", uint64_t{retained_}},
              {"prefix_reuse_ms", prefix_reuse_ms_},
              {"prefill_tokens", prefill_tokens},
              {"prefill_mode", std::string(prefill_mode_)},
              {"prefill_ms", prefill_ms_},
              {"prefill_tokens_per_second", tokens_per_second(prefill_tokens, prefill_ms_)},
              {"generated_tokens", uint64_t{generated}},
              {"decode_ms", decode_ms_},
              {"decode_tokens_per_second", tokens_per_second(generated, decode_ms_)},
              {"cache_hits", hits},
              {"cache_misses", misses},
              {"cache_hit_percent", hit_percent},
              {"car_substitutions", after.car_substitutions},
              {"car_avoided_loads", after.car_nvme_avoided}}});
}

// Steps run in a fixed order: encode, admit, reuse prefix, announce, set prompt length, prefill,
// checkpoint, decode, finish; each step that fails has already sent what ended the request.
void RequestRun::run() {
  queue_wait_ms_ = ms_since(req_.enqueued_at);
  // Cancelled before starting: counted as skipped and dropped without an admission reply.
  if (cancelled()) {
    if (s_.counters) ++s_.counters->skipped;
    return end_early(outcome::ClientDisconnected{});
  }
  // A request ending here for shutdown is counted neither as skipped nor as started.
  if (shutting_down()) return end_early(outcome::Shutdown{});
  if (s_.counters) ++s_.counters->started;

  auto start = Clock::now();
  prompt_ = encode_with_specials(s_.engine, s_.specials, req_.prompt, s_.segments);
  tokenization_ms_ = ms_since(start);
  if (!admit()) return;

  start = Clock::now();
  auto retained = reuse_prefix();
  if (!retained) return;
  retained_ = *retained;
  prefix_reuse_ms_ = ms_since(start);

  // The event carries the count capped at the uint32_t maximum; admission already reported the
  // full count.
  const uint32_t announced = static_cast<uint32_t>(
      std::min<uint64_t>(prompt_.size(), std::numeric_limits<uint32_t>::max()));
  if (!req_.events.send(event::PromptTokens{announced})) {
    return end_early(outcome::ClientDisconnected{});
  }
  if (!prepare_prompt_length()) return;
  // Taken after prompt setup, right before prefill.
  stats_before_ = s_.engine.cache_stats();

  start = Clock::now();
  if (!prefill(retained_)) return;
  prefill_ms_ = ms_since(start);
  checkpoint(retained_);

  start = Clock::now();
  const GenerationOutcome result = decode();
  decode_ms_ = ms_since(start);
  finish(result, generated_count_);
}

}  // namespace

void SessionPrefix::clear() {
  // common_prefix_length returns 0 until the prefix is marked valid again.
  tokens.clear();
  logits.reset();
  valid = false;
}

// Counts leading equal tokens: prefix [5 7 9] and prompt [5 7 2 4] give 2.
std::size_t SessionPrefix::common_prefix_length(const std::vector<TokenId>& prompt) const {
  if (!valid) return 0;
  const std::size_t n = std::min(tokens.size(), prompt.size());
  std::size_t i = 0;
  while (i < n && tokens[i] == prompt[i]) ++i;
  return i;
}

std::string_view outcome_summary(const GenerationOutcome& result) {
  if (const auto* finished = std::get_if<outcome::Finished>(&result)) {
    return finish_reason_log(finished->reason);
  }
  if (std::holds_alternative<outcome::Failed>(result)) return "error";
  if (std::holds_alternative<outcome::Shutdown>(result)) return "shutdown";
  // Anything other than Finished, Failed or Shutdown is reported as client_disconnected.
  return "client_disconnected";
}

// Logs an early end at Debug, except a failure at Error.
void log_generation_outcome(const std::string& request_id, const GenerationOutcome& result) {
  if (const auto* finished = std::get_if<outcome::Finished>(&result)) {
    log_event({LogLevel::Debug,
               "generation finished",
               {{"request_id", request_id},
                {"outcome", std::string(finish_reason_log(finished->reason))}}});
  } else if (const auto* failed = std::get_if<outcome::Failed>(&result)) {
    log_event({LogLevel::Error,
               "generation failed",
               {{"request_id", request_id}, {"error", failed->error}}});
  } else if (std::holds_alternative<outcome::Shutdown>(result)) {
    log_event(
        {LogLevel::Debug, "generation stopped during shutdown", {{"request_id", request_id}}});
  } else {
    log_event({LogLevel::Debug, "request cancelled", {{"request_id", request_id}}});
  }
}

// Runs one request to its end on the calling thread.
void generate(WorkerSession session, GenerationRequest request,
              const std::atomic<bool>& shutting_down) {
  RequestRun(session, std::move(request), shutting_down).run();
}

}  // namespace parvelin::serve

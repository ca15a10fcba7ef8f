// Perplexity of one loaded model over a token list: chunks of ctx tokens, the first half of each
// replayed as a batched prefill (or token by token when declined), the second half decoded step by
// step with every next token scored from the logits, all sums in double precision.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/native_engine.h"
#include "engine/token.h"

namespace parvelin::ppl {

// What the scorer needs of a loaded model; NativeEngine stands behind it in the program.
class ScoringModel {
 public:
  virtual ~ScoringModel() = default;
  virtual uint64_t vocab_size() const = 0;
  virtual TokenId bos_id() const = 0;
  virtual std::vector<TokenId> encode(std::string_view text) const = 0;
  virtual Expected<void> reset() = 0;
  // Logits of the last token, or nothing when the model declines a batched prefill.
  virtual Expected<std::optional<std::vector<float>>> prefill(const std::vector<TokenId>& tokens,
                                                              int32_t start_position) = 0;
  virtual Expected<std::vector<float>> forward(TokenId token, int32_t position) = 0;
};

class EngineScoringModel final : public ScoringModel {
 public:
  explicit EngineScoringModel(NativeEngine& engine) : engine_(engine) {}
  uint64_t vocab_size() const override { return engine_.vocab_size(); }
  TokenId bos_id() const override { return engine_.tokenizer().special().bos; }
  std::vector<TokenId> encode(std::string_view text) const override { return engine_.encode(text); }
  Expected<void> reset() override;
  Expected<std::optional<std::vector<float>>> prefill(const std::vector<TokenId>& tokens,
                                                      int32_t start_position) override;
  Expected<std::vector<float>> forward(TokenId token, int32_t position) override;

 private:
  NativeEngine& engine_;
};

struct PplStats {
  double ppl = 0;             // exp(mean_nll)
  double ppl_error = 0;       // ppl * mean_nll_error
  double mean_nll = 0;        // nll_sum / scored_tokens
  double mean_nll_error = 0;  // standard error of mean_nll
  double nll_sum = 0;         // sum of -log p over the scored targets
  double nll2_sum = 0;        // sum of (log p)^2
  uint64_t scored_tokens = 0;
  uint64_t total_tokens = 0;  // chunks * ctx, prefixes included
  uint64_t chunks_done = 0;
  uint64_t chunks_total = 0;
  double time_sec = 0;
  double tok_s = 0;  // replayed tokens per second
};

// The beginning-of-sequence id, then every line of `corpus` (line feed included) encoded alone, so
// no merge crosses a line end. Writes one progress line to `log`.
std::vector<TokenId> tokenize_corpus(const ScoringModel& model, std::string_view corpus,
                                     std::ostream& log);

// Scores floor(tokens / ctx) chunks, at most `chunk_limit`; writes a progress line per chunk.
Expected<PplStats> score_corpus(ScoringModel& model, const std::vector<TokenId>& tokens,
                                uint64_t ctx, std::optional<uint64_t> chunk_limit,
                                std::ostream& log);

// -log p of `target` under softmax(logits), or the failure text; `chunk` and `pos` name the place.
Expected<double> target_log_prob(const std::vector<float>& logits, TokenId target, uint64_t chunk,
                                 uint64_t pos);

// Standard error of the mean from the sums over n scored targets; 0 for a single one.
double mean_nll_error(double nll_sum, double nll2_sum, uint64_t n);

}  // namespace parvelin::ppl

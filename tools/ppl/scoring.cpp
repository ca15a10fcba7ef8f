#include "ppl/scoring.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "common/format.h"
#include "engine/prefill.h"

namespace parvelin::ppl {
namespace {

struct ChunkSums {
  double nll = 0;
  double nll2 = 0;
  uint64_t scored = 0;
};

std::string length_mismatch(const char* what, size_t length, uint64_t vocab) {
  return std::string(what) + " " + std::to_string(length) + " does not match vocab " +
         std::to_string(vocab);
}

// Prefix of chunk positions [first, end): position 0 takes the beginning-of-sequence id.
std::vector<TokenId> chunk_prefix_tokens(const ScoringModel& model,
                                         const std::vector<TokenId>& tokens, uint64_t start,
                                         uint64_t first, uint64_t end) {
  std::vector<TokenId> prefix;
  prefix.reserve(end - first);
  for (uint64_t i = first; i < end; ++i)
    prefix.push_back(i == 0 ? model.bos_id() : tokens[start + i]);
  return prefix;
}

Expected<void> replay_prefix(ScoringModel& model, const std::vector<TokenId>& prefix) {
  uint64_t vocab = model.vocab_size();
  auto batched = model.prefill(prefix, 0);
  if (!batched) return unexpected(batched.error());
  auto run = finish_prefill<Error>(
      std::move(*batched), prefix.size(),
      // Declined: the same positions one decode step at a time.
      [&model] { return model.reset(); },
      [&](size_t i) -> Expected<std::vector<float>> {
        if (i > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
          return fail("prefix position exceeds i32");
        }
        auto logits = model.forward(prefix[i], static_cast<int32_t>(i));
        if (logits && logits->size() != vocab) {
          return fail(length_mismatch("logits length", logits->size(), vocab));
        }
        return logits;
      });
  if (!run) return unexpected(std::move(run).error());
  if (run->path == PrefillPath::kBatched && run->logits.size() != vocab) {
    return fail(length_mismatch("prefill logits length", run->logits.size(), vocab));
  }
  return {};
}

Expected<ChunkSums> score_chunk(ScoringModel& model, const std::vector<TokenId>& tokens,
                                uint64_t chunk, uint64_t ctx) {
  uint64_t start = chunk * ctx, half = ctx / 2, vocab = model.vocab_size();
  if (auto reset = model.reset(); !reset) return unexpected(reset.error());
  if (auto replayed = replay_prefix(model, chunk_prefix_tokens(model, tokens, start, 0, half));
      !replayed) {
    return unexpected(replayed.error());
  }
  ChunkSums sums;
  for (uint64_t p = half; p < ctx; ++p) {
    auto logits = model.forward(tokens[start + p], static_cast<int32_t>(p));
    if (!logits) return unexpected(logits.error());
    if (logits->size() != vocab)
      return fail(length_mismatch("logits length", logits->size(), vocab));
    if (p + 1 == ctx) break;  // the chunk holds no target for its last position
    auto nll = target_log_prob(*logits, tokens[start + p + 1], chunk, p);
    if (!nll) return unexpected(nll.error());
    sums.nll += *nll;
    sums.nll2 += *nll * *nll;
    ++sums.scored;
  }
  return sums;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void fill_means(PplStats& stats) {
  double n = static_cast<double>(stats.scored_tokens);
  stats.mean_nll = stats.nll_sum / n;
  stats.mean_nll_error = mean_nll_error(stats.nll_sum, stats.nll2_sum, stats.scored_tokens);
  stats.ppl = std::exp(stats.mean_nll);
  stats.ppl_error = stats.ppl * stats.mean_nll_error;
}

double tokens_per_second(uint64_t done, const PplStats& stats, double elapsed) {
  if (!(elapsed > 0)) return 0;
  return static_cast<double>(done) * static_cast<double>(stats.total_tokens) /
         static_cast<double>(stats.chunks_total) / elapsed;
}

}  // namespace

Expected<void> EngineScoringModel::reset() {
  auto done = engine_.reset();
  if (!done) return fail(done.error().message);
  return {};
}

Expected<std::optional<std::vector<float>>> EngineScoringModel::prefill(
    const std::vector<TokenId>& tokens, int32_t start_position) {
  auto logits = engine_.prefill_at(tokens, start_position);
  if (!logits) return fail(logits.error().message);
  return std::move(logits).value();
}

Expected<std::vector<float>> EngineScoringModel::forward(TokenId token, int32_t position) {
  auto logits = engine_.forward(token, position);
  if (!logits) return fail(logits.error().message);
  return std::move(logits).value();
}

std::vector<TokenId> tokenize_corpus(const ScoringModel& model, std::string_view corpus,
                                     std::ostream& log) {
  std::vector<TokenId> tokens{model.bos_id()};
  std::string_view rest = corpus;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    auto ids = model.encode(rest.substr(0, length));
    tokens.insert(tokens.end(), ids.begin(), ids.end());
    rest.remove_prefix(length);
  }
  log << "  tokenized " << tokens.size() << " tokens from " << corpus.size() << " chars\n";
  return tokens;
}

Expected<double> target_log_prob(const std::vector<float>& logits, TokenId target, uint64_t chunk,
                                 uint64_t pos) {
  auto t = static_cast<int32_t>(target);
  if (t < 0 || static_cast<uint64_t>(t) >= logits.size()) {
    return fail("target token " + std::to_string(t) + " outside vocab at chunk " +
                std::to_string(chunk) + " pos " + std::to_string(pos));
  }
  float m = -std::numeric_limits<float>::infinity();
  for (float x : logits) {
    if (!std::isnan(x) && x > m) m = x;
  }
  if (!std::isfinite(m)) return fail("non-finite logits");
  double s = 0;
  for (float x : logits) s += std::exp(static_cast<double>(x - m));
  if (!std::isfinite(s) || !(s > 0)) return fail("invalid logit normalizer");
  double log_p = static_cast<double>(logits[t]) - (std::log(s) + static_cast<double>(m));
  if (!std::isfinite(log_p)) {
    return fail("non-finite NLL at chunk " + std::to_string(chunk) + " pos " + std::to_string(pos));
  }
  return -log_p;
}

double mean_nll_error(double nll_sum, double nll2_sum, uint64_t n) {
  if (n <= 1) return 0;
  double count = static_cast<double>(n);
  double mean = nll_sum / count;
  double variance = nll2_sum / count - mean * mean;
  if (std::isnan(variance) || variance < 0) variance = 0;
  return std::sqrt(variance / (count - 1));
}

Expected<PplStats> score_corpus(ScoringModel& model, const std::vector<TokenId>& tokens,
                                uint64_t ctx, std::optional<uint64_t> chunk_limit,
                                std::ostream& log) {
  uint64_t available = tokens.size() / ctx;
  uint64_t chunks = chunk_limit ? std::min(*chunk_limit, available) : available;
  if (chunks == 0) {
    return fail("need at least " + std::to_string(ctx) + " tokens for perplexity, got " +
                std::to_string(tokens.size()));
  }
  auto clock = std::chrono::steady_clock::now();
  PplStats stats;
  stats.chunks_total = chunks;
  stats.total_tokens = chunks * ctx;
  for (uint64_t c = 0; c < chunks; ++c) {
    auto sums = score_chunk(model, tokens, c, ctx);
    if (!sums) return unexpected(sums.error());
    double elapsed = seconds_since(clock);
    stats.scored_tokens += sums->scored;
    if (stats.scored_tokens == 0) return fail("no tokens were scored");
    stats.nll_sum += sums->nll;
    stats.nll2_sum += sums->nll2;
    fill_means(stats);
    log << "  [chunk " << c + 1 << "/" << chunks << "] ppl=" << fixed(stats.ppl, 4) << " +/- "
        << fixed(stats.ppl_error, 4) << " (" << stats.scored_tokens << " scored, "
        << fixed(tokens_per_second(c + 1, stats, elapsed), 1) << " tok/s)\n";
  }
  stats.chunks_done = chunks;
  stats.time_sec = seconds_since(clock);
  stats.tok_s = tokens_per_second(chunks, stats, stats.time_sec);
  return stats;
}

}  // namespace parvelin::ppl

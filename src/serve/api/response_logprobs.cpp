#include "serve/api/response_logprobs.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "common/text.h"

namespace parvelin::serve {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes of consecutive records and the offset where each of their parts ends.
struct Run {
  std::string bytes;
  std::vector<size_t> ends;
};

// How many bytes of the run `piece` shows, or 0 when the run's text does not begin with it. The
// bytes are read as the output assembler reads them: a character cut at the end shows as one
// U+FFFD when it is flushed, and bytes held over a token boundary that cannot complete a
// character are given up at that boundary, as one U+FFFD of their own.
size_t shown_bytes(const Run& run, std::string_view piece) {
  size_t pos = 0;
  size_t shown = 0;
  while (shown < piece.size() && pos < run.bytes.size()) {
    const Utf8Decoded d = decode_utf8(run.bytes, pos);
    size_t length = d.length;
    if (d.step == Utf8Step::kInvalid) {
      const auto after = std::upper_bound(run.ends.begin(), run.ends.end(), pos + length);
      if (after != run.ends.begin() && *std::prev(after) > pos) length = *std::prev(after) - pos;
    }
    const std::string_view text =
        d.step == Utf8Step::kValid ? std::string_view(run.bytes).substr(pos, length) : kReplacement;
    if (piece.substr(shown, text.size()) != text) return 0;
    shown += text.size();
    pos += length;
  }
  return shown == piece.size() ? pos : 0;
}

// Takes the records from `first` on that `piece` reaches when their bytes follow `carried`; when
// the piece does not begin there, nothing is taken and nothing changed.
std::optional<std::vector<TokenLogprob>> take_run(PendingLogprobs& pending, size_t first,
                                                  std::string_view carried,
                                                  std::string_view piece) {
  std::vector<TokenLogprob>& records = pending.records;
  Run run{std::string(carried), {carried.size()}};
  // Every byte shows as at least one byte of text, so the piece's characters lie within its own
  // length and the three bytes that may finish its last one.
  for (size_t i = first; i < records.size() && run.bytes.size() < piece.size() + 4; ++i) {
    run.bytes += records[i].bytes;
    run.ends.push_back(run.bytes.size());
  }
  const size_t end = shown_bytes(run, piece);
  if (end == 0) return std::nullopt;
  // Record first + k begins where part k ends; the piece reaches those that begin before its end.
  const size_t reached = static_cast<size_t>(
      std::lower_bound(run.ends.begin(), run.ends.end() - 1, end) - run.ends.begin());
  const size_t reached_end = run.ends[reached];
  // Text is held back only at the end of what the assembler was given, so a piece that stops
  // inside a record followed by others has not come from these records.
  if (end < reached_end && reached > 0 && first + reached < records.size()) return std::nullopt;
  std::vector<TokenLogprob> taken(std::make_move_iterator(records.begin() + first),
                                  std::make_move_iterator(records.begin() + first + reached));
  records.erase(records.begin(), records.begin() + first + reached);
  pending.unshown = run.bytes.substr(end, reached_end - end);
  return taken;
}

}  // namespace

TokenLogprob token_logprob(const LogprobEntry& entry) {
  TokenLogprob out{lossy_utf8(entry.token), entry.logprob, entry.bytes, {}};
  out.top_logprobs.reserve(entry.top_logprobs.size());
  for (const auto& alternative : entry.top_logprobs) {
    out.top_logprobs.push_back(
        {lossy_utf8(alternative.token), alternative.logprob, alternative.bytes});
  }
  return out;
}

std::vector<TokenLogprob> attribute_logprobs(PendingLogprobs& pending, std::string_view piece) {
  if (piece.empty()) return {};
  if (!pending.unshown.empty()) {
    if (auto taken = take_run(pending, 0, pending.unshown, piece)) return std::move(*taken);
  }
  for (size_t first = 0; first < pending.records.size(); ++first) {
    if (auto taken = take_run(pending, first, {}, piece)) return std::move(*taken);
  }
  return {};
}

}  // namespace parvelin::serve

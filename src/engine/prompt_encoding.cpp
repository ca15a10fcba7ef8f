/*
 * Encodes prompts so that special-token texts become their ids directly and only the text between
 * them goes through the cached segment encoder. Special texts are found by the earliest start and,
 * at equal start, the longer text; the internal scanner gives the same answers as
 * find_next_special without rescanning. Stop ids gather end-of-sequence, end-of-turn and
 * stop-string ids without duplicates.
 */
#include "engine/prompt_encoding.h"

#include <algorithm>

#include "engine/native_engine.h"

namespace parvelin {

SpecialTokenList build_special_token_list(std::span<const std::string_view> family_specials,
                                          const TokenLookupFn& lookup) {
  SpecialTokenList list;
  for (std::string_view text : family_specials) {
    // Texts the lookup does not find are dropped, so the list can be shorter than the family's.
    if (auto id = lookup(text)) list.push_back({std::string(text), *id});
  }
  // A stable sort keeps family order among texts of equal length, so among identical texts the
  // earlier entry wins a tie.
  std::stable_sort(list.begin(), list.end(), [](const SpecialToken& a, const SpecialToken& b) {
    return a.text.size() > b.text.size();
  });
  return list;
}

std::optional<SpecialMatch> find_next_special(const SpecialTokenList& specials,
                                              std::string_view text) {
  std::optional<SpecialMatch> best;
  for (const SpecialToken& special : specials) {
    // An empty text would match everywhere without consuming anything.
    if (special.text.empty()) continue;
    const std::size_t at = text.find(special.text);
    if (at == std::string_view::npos) continue;
    // Only a strictly earlier start, or the same start with a strictly longer text, replaces the
    // best; texts "<s>" and "<s>x" both at 0 yield length 4.
    if (!best || at < best->start || (at == best->start && special.text.size() > best->length)) {
      best = SpecialMatch{at, special.text.size(), special.id};
    }
  }
  return best;
}

namespace {

// find_next_special over successive remainders of one text without rescanning it for every
// occurrence: each special's next position is remembered and searched again only once the
// cursor has passed it, and a text that no longer occurs is never searched again.
class SpecialScanner {
 public:
  SpecialScanner(const SpecialTokenList& specials, std::string_view text)
      : specials_(specials), text_(text), next_(specials.size(), kUnknown) {}

  // The earliest special at or after `cursor`, with positions relative to `cursor`.
  std::optional<SpecialMatch> next_from(std::size_t cursor) {
    std::optional<SpecialMatch> best;
    for (std::size_t i = 0; i < specials_.size(); ++i) {
      const std::string& special = specials_[i].text;
      if (special.empty()) continue;
      // A remembered position at or past the cursor is still the first occurrence from the cursor,
      // so it is reused; npos is final, since a text absent from one cursor on cannot appear
      // later.
      if (next_[i] == kUnknown || (next_[i] != std::string_view::npos && next_[i] < cursor)) {
        next_[i] = text_.find(special, cursor);
      }
      const std::size_t at = next_[i];
      if (at == std::string_view::npos) continue;
      if (!best || at < best->start || (at == best->start && special.size() > best->length)) {
        best = SpecialMatch{at, special.size(), specials_[i].id};
      }
    }
    // Positions stay absolute while searching and become relative here; a match at 12 with cursor
    // 10 returns start 2.
    if (best) best->start -= cursor;
    return best;
  }

 private:
  // One below npos, so "not searched yet" differs from "not found".
  static constexpr std::size_t kUnknown = std::string_view::npos - 1;

  const SpecialTokenList& specials_;
  std::string_view text_;
  std::vector<std::size_t> next_;
};

}  // namespace

std::vector<TokenId> encode_with_specials(const SegmentEncoder& encode,
                                          const SpecialTokenList& specials, std::string_view prompt,
                                          SegmentCache& cache) {
  std::vector<TokenId> ids;
  auto append_segment = [&](std::string_view segment) {
    std::vector<TokenId> piece = encode_segment_cached(cache, encode, segment);
    ids.insert(ids.end(), piece.begin(), piece.end());
  };
  SpecialScanner scanner(specials, prompt);
  std::size_t cursor = 0;
  // Each pass consumes the text before the next special and the special itself; "ab<s>c" gives
  // encode("ab"), the id of "<s>", then encode("c"). Empty specials are skipped, so the cursor
  // always advances.
  while (cursor < prompt.size()) {
    const auto match = scanner.next_from(cursor);
    if (!match) {
      append_segment(prompt.substr(cursor));
      break;
    }
    // Adjacent specials leave an empty run, which is not encoded.
    if (match->start > 0) append_segment(prompt.substr(cursor, match->start));
    ids.push_back(match->id);
    cursor += match->start + match->length;
  }
  return ids;
}

std::vector<TokenId> encode_with_specials(const NativeEngine& engine,
                                          const SpecialTokenList& specials, std::string_view prompt,
                                          SegmentCache& cache) {
  return encode_with_specials([&engine](std::string_view text) { return engine.encode(text); },
                              specials, prompt, cache);
}

std::vector<TokenId> build_stop_token_ids(std::span<const std::string_view> stop_strings,
                                          const TokenLookupFn& lookup, std::optional<TokenId> eos,
                                          std::optional<TokenId> eot) {
  std::vector<TokenId> ids;
  auto add = [&ids](std::optional<TokenId> id) {
    // Absent ids and ids already added are skipped, so coinciding eos, eot and stop ids appear
    // once, in first-seen order.
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  };
  add(eos);
  // A model that names its end-of-turn token ends its turn there, whatever its family's stop
  // strings are spelt as in this vocabulary.
  add(eot);
  for (std::string_view stop : stop_strings) add(lookup(stop));
  return ids;
}

std::vector<TokenId> build_stop_token_ids(const SpecialTokenList& specials,
                                          std::span<const std::string_view> stop_strings,
                                          TokenId eos, std::optional<TokenId> eot) {
  // Stop strings resolve only against this vocabulary's special tokens; the first entry with
  // exactly that text wins.
  auto special_id = [&specials](std::string_view text) -> std::optional<TokenId> {
    auto special = std::find_if(specials.begin(), specials.end(),
                                [&](const SpecialToken& s) { return s.text == text; });
    if (special == specials.end()) return std::nullopt;
    return special->id;
  };
  return build_stop_token_ids(stop_strings, special_id, eos, eot);
}

}  // namespace parvelin

/*
 * Encodes prompts so that a family's special-token texts become their single ids rather than
 * ordinary text. The list keeps only the specials the lookup knows, longest first.
 * find_next_special locates the earliest occurrence in the text, and encode_with_specials
 * alternates between encoding the text before it through the segment cache and appending the
 * special's id. The same list turns stop strings that name specials into stop ids.
 */
#include "serve/special_tokens.h"

#include <algorithm>

#include "engine/native_engine.h"

namespace parvelin::serve {

SpecialTokenList build_special_token_list(std::span<const std::string_view> family_specials,
                                          const TokenLookupFn& lookup) {
  SpecialTokenList list;
  for (std::string_view text : family_specials) {
    if (auto id = lookup(text)) list.push_back({std::string(text), *id});
  }
  // Stable, so texts of equal length keep the family's order.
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
    // The earliest start wins. At the same start the longer text wins, so with "<e" and "<eos>"
    // both starting at 0, "<eos>" is taken.
    if (!best || at < best->start || (at == best->start && special.text.size() > best->length)) {
      best = SpecialMatch{at, special.text.size(), special.id};
    }
  }
  return best;
}

std::vector<TokenId> encode_with_specials(const SegmentEncoder& encode,
                                          const SpecialTokenList& specials, std::string_view prompt,
                                          SegmentCache& cache) {
  std::vector<TokenId> ids;
  std::string_view rest = prompt;
  auto append_segment = [&](std::string_view segment) {
    std::vector<TokenId> piece = encode_segment_cached(cache, encode, segment);
    ids.insert(ids.end(), piece.begin(), piece.end());
  };
  while (!rest.empty()) {
    const auto match = find_next_special(specials, rest);
    if (!match) {
      append_segment(rest);
      break;
    }
    // For "hi<s>yo" with the special "<s>": "hi" is encoded, the id of "<s>" is appended, and the
    // loop goes on with "yo".
    if (match->start > 0) append_segment(rest.substr(0, match->start));
    ids.push_back(match->id);
    rest.remove_prefix(match->start + match->length);
  }
  return ids;
}

std::vector<TokenId> encode_with_specials(const NativeEngine& engine,
                                          const SpecialTokenList& specials, std::string_view prompt,
                                          SegmentCache& cache) {
  return encode_with_specials([&engine](std::string_view text) { return engine.encode(text); },
                              specials, prompt, cache);
}

std::vector<TokenId> build_stop_token_ids(const SpecialTokenList& specials,
                                          std::span<const std::string_view> stop_strings,
                                          TokenId eos) {
  // The end-of-sequence id always comes first. Only stop strings equal to a special's text add
  // ids, and each id is added at most once.
  std::vector<TokenId> ids{eos};
  for (std::string_view stop : stop_strings) {
    auto special = std::find_if(specials.begin(), specials.end(),
                                [&](const SpecialToken& s) { return s.text == stop; });
    if (special == specials.end()) continue;
    if (std::find(ids.begin(), ids.end(), special->id) == ids.end()) ids.push_back(special->id);
  }
  return ids;
}

}  // namespace parvelin::serve

// Prompt encoding with the chat format's control markers: each occurrence of a known special-token
// text becomes its id, and only the text between occurrences is tokenized; and the stop ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/segment_cache.h"
#include "engine/token.h"

namespace parvelin {

class NativeEngine;

struct SpecialToken {
  std::string text;
  TokenId id = 0;
};

// Longest text first; texts of equal length in the family's order.
using SpecialTokenList = std::vector<SpecialToken>;

struct SpecialMatch {
  std::size_t start = 0;
  std::size_t length = 0;
  TokenId id = 0;

  bool operator==(const SpecialMatch&) const = default;
};

// Exact vocabulary lookup of a text.
using TokenLookupFn = std::function<std::optional<TokenId>(std::string_view)>;

// The family's special texts that exist in the vocabulary, longest first.
SpecialTokenList build_special_token_list(std::span<const std::string_view> family_specials,
                                          const TokenLookupFn& lookup);

// The earliest occurrence of any special text; at equal start the longer text, then the one
// earlier in the list.
std::optional<SpecialMatch> find_next_special(const SpecialTokenList& specials,
                                              std::string_view text);

std::vector<TokenId> encode_with_specials(const SegmentEncoder& encode,
                                          const SpecialTokenList& specials, std::string_view prompt,
                                          SegmentCache& cache);
std::vector<TokenId> encode_with_specials(const NativeEngine& engine,
                                          const SpecialTokenList& specials, std::string_view prompt,
                                          SegmentCache& cache);

// The end-of-sequence id when there is one, the end-of-turn id when the model names one, then the
// ids `lookup` finds for the family's stop strings; no duplicates.
std::vector<TokenId> build_stop_token_ids(std::span<const std::string_view> stop_strings,
                                          const TokenLookupFn& lookup, std::optional<TokenId> eos,
                                          std::optional<TokenId> eot = std::nullopt);
// The same over the special tokens of this vocabulary only.
std::vector<TokenId> build_stop_token_ids(const SpecialTokenList& specials,
                                          std::span<const std::string_view> stop_strings,
                                          TokenId eos, std::optional<TokenId> eot = std::nullopt);

}  // namespace parvelin

// The fixed pre-tokenizer expressions, each compiled once per process and shared read-only, and
// the white-space give-back rule that stands in for their look-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace parvelin {

enum class SplitExpression : uint8_t {
  Qwen35,
  Glm4,
  // The three stages of the deepseek-v3 split, applied in this order.
  DeepSeekDigits,
  DeepSeekCjk,
  DeepSeekWords,
};

// Each expression as its vocabulary's authors publish it, except that the alternative
// \s+(?!\S) is left out: the give-back rule below gives the same pieces.
inline constexpr std::string_view kQwen35Expression =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}"
    "| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+";
inline constexpr std::string_view kGlm4Expression =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}"
    "| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+";
inline constexpr std::string_view kDeepSeekDigitsExpression = "\\p{N}{1,3}";
// CJK unified ideographs up to U+9FA5, hiragana and katakana.
inline constexpr std::string_view kDeepSeekCjkExpression =
    "[\\x{4E00}-\\x{9FA5}\\x{3040}-\\x{309F}\\x{30A0}-\\x{30FF}]+";
inline constexpr std::string_view kDeepSeekWordsExpression =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+"
    "|[^\\r\\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+";

std::string_view expression_text(SplitExpression which);

// An expression for the regular-expression engine, with every \s written as the explicit
// Unicode White_Space set (the engine's own \s is a different set).
std::string engine_expression(std::string_view expression);

// A white-space-only match [s, e) of at least two characters, without CR or LF, directly
// followed by a non-white-space character, ends before its last character instead. Returns
// the new end.
std::size_t apply_white_space_give_back(std::string_view text, std::size_t s, std::size_t e);

// Per-call matching state over one shared compiled expression. Not shared between threads.
class ExpressionMatcher {
 public:
  explicit ExpressionMatcher(SplitExpression which);
  ~ExpressionMatcher();
  ExpressionMatcher(const ExpressionMatcher&) = delete;
  ExpressionMatcher& operator=(const ExpressionMatcher&) = delete;

  // Leftmost match at or after byte `from` of well-formed UTF-8 text, as [start, end).
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from);

 private:
  SplitExpression which_;
  void* match_data_;
};

}  // namespace parvelin

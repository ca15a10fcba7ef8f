/*
 * Compiles the pre-tokenizer split expressions with PCRE2 in UTF and Unicode-property mode, after
 * rewriting each \s into an explicit white-space class. All five are compiled on first use and
 * shared for the process lifetime. Each ExpressionMatcher owns its own match data and finds the
 * next match from a byte offset. apply_white_space_give_back can shorten a white-space match so
 * that its last character starts the next piece.
 */
#include "engine/tokenizer_expression.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "common/text.h"
#include "engine/tokenizer_utf8.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace parvelin {
namespace {

// Unicode White_Space, as a character-class body.
constexpr std::string_view kWhiteSpaceClassBody =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

// code and context are created once by compile and read by every matcher afterwards.
struct CompiledExpression {
  pcre2_code* code = nullptr;
  // No step limit: a long white-space run costs backtracking linear in its length, and the
  // default limit would end the match early on texts of some megabytes.
  pcre2_match_context* context = nullptr;
};

constexpr SplitExpression kAllExpressions[] = {
    SplitExpression::Qwen35,      SplitExpression::Glm4,          SplitExpression::DeepSeekDigits,
    SplitExpression::DeepSeekCjk, SplitExpression::DeepSeekWords,
};

// Compilation failure throws std::logic_error carrying PCRE2's message, since the expression texts
// are fixed.
CompiledExpression compile(SplitExpression which) {
  const std::string source = engine_expression(expression_text(which));
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("pre-tokenizer expression does not compile: " +
                           std::string(reinterpret_cast<const char*>(message)));
  }
  // Without JIT support the interpreter gives the same matches, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // The match context is needed to lift the match and depth limits to their maximum.
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(context, UINT32_MAX);
  pcre2_set_depth_limit(context, UINT32_MAX);
  return CompiledExpression{code, context};
}

const CompiledExpression& compiled_expression(SplitExpression which) {
  // The array is indexed by the enum's value, so each SplitExpression value must be below the
  // count of kAllExpressions.
  static const auto compiled = [] {
    std::array<CompiledExpression, std::size(kAllExpressions)> all;
    for (SplitExpression e : kAllExpressions) all[static_cast<std::size_t>(e)] = compile(e);
    return all;
  }();
  return compiled[static_cast<std::size_t>(which)];
}

}  // namespace

std::string_view expression_text(SplitExpression which) {
  switch (which) {
    case SplitExpression::Qwen35:
      return kQwen35Expression;
    case SplitExpression::Glm4:
      return kGlm4Expression;
    case SplitExpression::DeepSeekDigits:
      return kDeepSeekDigitsExpression;
    case SplitExpression::DeepSeekCjk:
      return kDeepSeekCjkExpression;
    case SplitExpression::DeepSeekWords:
      return kDeepSeekWordsExpression;
  }
  return {};
}

// Each escape pair is copied whole, so an escaped bracket never toggles in_class, and a trailing
// lone backslash is copied as a plain character. Example: "\s+" becomes "[<body>]+", while
// "[^\s\w]" becomes "[^<body>\w]".
std::string engine_expression(std::string_view expression) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (c == '\\' && i + 1 < expression.size()) {
      if (expression[i + 1] == 's') {
        out += in_class ? std::string(kWhiteSpaceClassBody)
                        : "[" + std::string(kWhiteSpaceClassBody) + "]";
      } else {
        out += expression.substr(i, 2);
      }
      ++i;
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

// Returns where a match [s, e) should end. If the match is two or more white-space characters
// other than CR and LF, and a non-white-space character follows, the end moves back to the start
// of the last one. Example: in "a   b", the match [1, 4) of three spaces becomes [1, 3), so " b"
// starts the next piece.
std::size_t apply_white_space_give_back(std::string_view text, std::size_t s, std::size_t e) {
  std::size_t count = 0;
  std::size_t last_start = s;
  for (std::size_t i = s; i < e;) {
    const std::size_t len = utf8_sequence_length(text, i);
    const char32_t code = utf8_decode(text, i, len);
    if (!is_white_space(code) || code == '\r' || code == '\n') return e;
    last_start = i;
    ++count;
    i += len;
  }
  // A run of one character, or a match reaching the end of the text, is kept whole.
  if (count < 2 || e >= text.size()) return e;
  const std::size_t len = utf8_sequence_length(text, e);
  // Invalid UTF-8 or more white space at e keeps the match as it is.
  if (len == 0 || is_white_space(utf8_decode(text, e, len))) return e;
  return last_start;
}

// The match data is sized from the compiled pattern, which also forces the shared compilation on
// the first matcher.
ExpressionMatcher::ExpressionMatcher(SplitExpression which)
    : which_(which),
      match_data_(pcre2_match_data_create_from_pattern(compiled_expression(which).code, nullptr)) {
  if (match_data_ == nullptr) throw std::bad_alloc();
}

ExpressionMatcher::~ExpressionMatcher() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
}

// Returns byte offsets [start, end) of the next match at or after `from`.
std::optional<std::pair<std::size_t, std::size_t>> ExpressionMatcher::find(std::string_view text,
                                                                           std::size_t from) {
  auto* data = static_cast<pcre2_match_data*>(match_data_);
  const CompiledExpression& compiled = compiled_expression(which_);
  // PCRE2_NO_UTF_CHECK skips validation, so `text` must already be valid UTF-8 and `from` must lie
  // on a character boundary.
  const int rc = pcre2_match(compiled.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             from, PCRE2_NO_UTF_CHECK, data, compiled.context);
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  // The limits are lifted, so no other failure is expected; the rest then stays one piece.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  if (ovector[1] <= ovector[0]) return std::nullopt;  // every alternative consumes a character
  return std::make_pair(static_cast<std::size_t>(ovector[0]), static_cast<std::size_t>(ovector[1]));
}

}  // namespace parvelin

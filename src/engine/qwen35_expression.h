// The fixed Qwen35 pre-tokenizer expression, compiled once per process and shared read-only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parvelin {

// The expression as the vocabulary's authors publish it.
inline constexpr std::string_view kQwen35Expression =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}"
    "| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+";

// The same expression for the regular-expression engine, with every \s written as the
// explicit Unicode White_Space set (the engine's own \s is a different set).
std::string qwen35_engine_expression();

// Unicode White_Space property.
bool is_white_space(char32_t code);

// A white-space-only match [s, e) of at least two characters, without CR or LF, directly
// followed by a non-white-space character, ends before its last character instead. Returns
// the new end.
std::size_t apply_white_space_give_back(std::string_view text, std::size_t s, std::size_t e);

// Per-call matching state over the shared compiled expression. Not shared between threads.
class Qwen35Matcher {
 public:
  Qwen35Matcher();
  ~Qwen35Matcher();
  Qwen35Matcher(const Qwen35Matcher&) = delete;
  Qwen35Matcher& operator=(const Qwen35Matcher&) = delete;

  // Leftmost match at or after byte `from` of well-formed UTF-8 text, as [start, end).
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from);

 private:
  void* match_data_;
};

}  // namespace parvelin

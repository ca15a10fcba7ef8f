#include "engine/tokenizer_pretokenize.h"

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/tokenizer_expression.h"
#include "engine/tokenizer_utf8.h"

extern "C" {
#include <utf8proc.h>
}

namespace parvelin {
namespace {

// Every code point below U+0300 is already in NFC and never combines with what precedes it,
// and UTF-8 lead bytes below 0xCC encode exactly those code points.
bool needs_normalization(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0xCC) return true;
  }
  return false;
}

// Length of the well-formed prefix of text[i..].
std::size_t valid_run_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

std::size_t invalid_run_end(std::string_view text, std::size_t i) {
  while (i < text.size() && utf8_sequence_length(text, i) == 0) ++i;
  return i;
}

// Calls `piece` for every piece of well-formed text cut by one expression: its matches, the
// unmatched stretches between them, and the white-space give-back rule.
template <class OnPiece>
void for_each_expression_piece(std::string_view text, ExpressionMatcher& matcher, OnPiece piece) {
  std::size_t p = 0;
  while (p < text.size()) {
    const auto match = matcher.find(text, p);
    if (!match) {
      piece(text.substr(p));
      break;
    }
    auto [s, e] = *match;
    if (s > p) piece(text.substr(p, s - p));
    e = apply_white_space_give_back(text, s, e);
    piece(text.substr(s, e - s));
    p = e;
  }
}

// Calls `well_formed` for every maximal well-formed stretch of text and `malformed` for every
// run of bytes between them, in order.
template <class OnWellFormed, class OnMalformed>
void for_each_stretch(std::string_view text, OnWellFormed well_formed, OnMalformed malformed) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t valid_end = valid_run_end(text, i);
    if (valid_end > i) well_formed(text.substr(i, valid_end - i));
    i = valid_end;
    const std::size_t invalid_end = invalid_run_end(text, i);
    if (invalid_end > i) malformed(text.substr(i, invalid_end - i));
    i = invalid_end;
  }
}

// Pieces of a text that is not normalized: every stage cuts each piece of the stage before.
std::vector<std::string_view> staged_pieces(std::string_view text,
                                            std::initializer_list<SplitExpression> stages) {
  std::vector<std::unique_ptr<ExpressionMatcher>> matchers;
  for (SplitExpression stage : stages)
    matchers.push_back(std::make_unique<ExpressionMatcher>(stage));
  std::vector<std::string_view> pieces;
  auto push = [&](std::string_view piece) { pieces.push_back(piece); };
  auto split = [&](auto& self, std::string_view piece, std::size_t stage) -> void {
    if (stage == matchers.size()) {
      pieces.push_back(piece);
      return;
    }
    for_each_expression_piece(piece, *matchers[stage],
                              [&](std::string_view part) { self(self, part, stage + 1); });
  };
  for_each_stretch(
      text, [&](std::string_view stretch) { split(split, stretch, 0); }, push);
  return pieces;
}

}  // namespace

std::string nfc_normalize(std::string_view text) {
  if (!needs_normalization(text)) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (len < 0) {
    if (len == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
    // Only well-formed text reaches this point; keep it unchanged rather than lose it.
    return std::string(text);
  }
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
}

std::vector<std::string_view> qwen35_pieces(std::string_view text, std::string& storage) {
  // Normalize first, so that the pieces can point into the finished storage.
  struct Stretch {
    std::size_t offset;
    std::size_t size;
    bool well_formed;
  };
  std::vector<Stretch> stretches;
  storage.clear();
  storage.reserve(text.size());
  for_each_stretch(
      text,
      [&](std::string_view stretch) {
        const std::size_t offset = storage.size();
        storage += nfc_normalize(stretch);
        stretches.push_back({offset, storage.size() - offset, true});
      },
      [&](std::string_view run) {
        stretches.push_back({storage.size(), run.size(), false});
        storage += run;
      });
  const std::string_view all(storage);
  std::vector<std::string_view> pieces;
  ExpressionMatcher matcher(SplitExpression::Qwen35);
  for (const Stretch& stretch : stretches) {
    const std::string_view part = all.substr(stretch.offset, stretch.size);
    if (!stretch.well_formed) {
      pieces.push_back(part);
      continue;
    }
    for_each_expression_piece(part, matcher,
                              [&](std::string_view piece) { pieces.push_back(piece); });
  }
  return pieces;
}

std::vector<std::string_view> glm4_pieces(std::string_view text) {
  return staged_pieces(text, {SplitExpression::Glm4});
}

std::vector<std::string_view> deepseek_v3_pieces(std::string_view text) {
  return staged_pieces(text, {SplitExpression::DeepSeekDigits, SplitExpression::DeepSeekCjk,
                              SplitExpression::DeepSeekWords});
}

}  // namespace parvelin

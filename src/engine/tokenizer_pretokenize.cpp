#include "engine/tokenizer_pretokenize.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/qwen35_expression.h"
#include "engine/tokenizer_utf8.h"

extern "C" {
#include <utf8proc.h>
}

namespace parvelin {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace

std::vector<std::string_view> glm4_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t e = p;
    if (is_ascii_digit(text[p])) {
      while (e < text.size() && e - p < 3 && is_ascii_digit(text[e])) ++e;
    } else {
      while (e < text.size() && !is_ascii_digit(text[e])) ++e;
    }
    pieces.push_back(text.substr(p, e - p));
    p = e;
  }
  return pieces;
}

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

std::vector<std::string_view> qwen35_expression_pieces(std::string_view normalized) {
  std::vector<std::string_view> pieces;
  Qwen35Matcher matcher;
  std::size_t p = 0;
  while (p < normalized.size()) {
    const auto match = matcher.find(normalized, p);
    if (!match) {
      pieces.push_back(normalized.substr(p));
      break;
    }
    auto [s, e] = *match;
    if (s > p) pieces.push_back(normalized.substr(p, s - p));
    e = apply_white_space_give_back(normalized, s, e);
    pieces.push_back(normalized.substr(s, e - s));
    p = e;
  }
  return pieces;
}

std::vector<std::string_view> qwen35_pieces(std::string_view text, std::string& storage) {
  storage.clear();
  storage.reserve(text.size());
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offsets into storage
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t valid_end = valid_run_end(text, i);
    if (valid_end > i) {
      const std::string normalized = nfc_normalize(text.substr(i, valid_end - i));
      const std::size_t base = storage.size();
      storage += normalized;
      for (std::string_view piece : qwen35_expression_pieces(normalized)) {
        spans.emplace_back(base + static_cast<std::size_t>(piece.data() - normalized.data()),
                           piece.size());
      }
      i = valid_end;
    }
    const std::size_t invalid_end = invalid_run_end(text, i);
    if (invalid_end > i) {
      spans.emplace_back(storage.size(), invalid_end - i);
      storage.append(text, i, invalid_end - i);
      i = invalid_end;
    }
  }
  std::vector<std::string_view> pieces;
  pieces.reserve(spans.size());
  const std::string_view all(storage);
  for (auto [offset, size] : spans) pieces.push_back(all.substr(offset, size));
  return pieces;
}

}  // namespace parvelin

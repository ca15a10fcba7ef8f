// Benchmark prompts: a chat prompt around one user message or the raw text, at its own length or
// sized to an exact token count; control-token texts become their single ids; stop-token ids.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/run_config.h"
#include "common/error.h"
#include "engine/prompt_encoding.h"
#include "engine/token.h"
#include "model/model_family.h"

namespace parvelin::bench {

// Rendered through the template in place of the prompt so that the template's own tokens can be
// counted apart from the body.
inline constexpr std::string_view kBodyMarker = "__PARVELIN_BENCHMARK_BODY_8A1178C2__";

std::string render_user_prompt(const model::ModelFamily& family, std::string_view text,
                               bool thinking);
// The text repeated for sizing: with a line feed after it unless it already ends in white space.
std::string prompt_unit(std::string_view text);

template <class Engine>
std::vector<TokenId> encode_with_special_tokens(const Engine& engine,
                                                const model::ModelFamily& family,
                                                std::string_view text) {
  SpecialTokenList specials = build_special_token_list(
      family.special_tokens(), [&engine](std::string_view t) { return engine.token_id(t); });
  SegmentCache segments;  // one prompt: nothing to reuse across calls
  return encode_with_specials([&engine](std::string_view part) { return engine.encode(part); },
                              specials, text, segments);
}

template <class Engine>
Expected<std::vector<TokenId>> encode_prompt_tokens(const Engine& engine, std::string_view text,
                                                    uint64_t count) {
  if (count == 0) return std::vector<TokenId>{};
  std::vector<TokenId> unit = engine.encode(prompt_unit(text));
  if (unit.empty()) return fail("benchmark prompt encoded to zero tokens");
  std::vector<TokenId> out;
  out.reserve(count);
  while (out.size() < count) out.push_back(unit[out.size() % unit.size()]);
  return out;
}

template <class Engine>
Expected<std::vector<TokenId>> build_sized_prompt(const Engine& engine,
                                                  const model::ModelFamily& family,
                                                  std::string_view text, PromptTarget target,
                                                  bool raw, bool thinking) {
  auto nonempty = [](std::vector<TokenId> ids) -> Expected<std::vector<TokenId>> {
    if (ids.empty()) return fail("benchmark prompt encoded to zero tokens");
    return ids;
  };
  if (raw) {
    if (!target.exact) return nonempty(engine.encode(text));
    return encode_prompt_tokens(engine, text, *target.exact);
  }
  if (!target.exact) {
    return nonempty(
        encode_with_special_tokens(engine, family, render_user_prompt(family, text, thinking)));
  }
  const uint64_t n = *target.exact;
  std::string rendered = render_user_prompt(family, kBodyMarker, thinking);
  size_t at = rendered.find(kBodyMarker);
  if (at == std::string::npos) return fail("model renderer did not preserve benchmark body marker");
  std::vector<TokenId> prefix =
      encode_with_special_tokens(engine, family, std::string_view(rendered).substr(0, at));
  std::vector<TokenId> suffix = encode_with_special_tokens(
      engine, family, std::string_view(rendered).substr(at + kBodyMarker.size()));
  const uint64_t wrapper = prefix.size() + suffix.size();
  if (n < wrapper) {
    return fail("--prompt-tokens " + std::to_string(n) + " is smaller than the " +
                std::to_string(wrapper) + "-token " + std::string(family.name()) + " wrapper");
  }
  auto body = encode_prompt_tokens(engine, text, n - wrapper);
  if (!body) return body;
  if (prefix.empty() && body->empty() && suffix.empty()) {
    return fail("benchmark prompt encoded to zero tokens");
  }
  std::vector<TokenId> prompt = std::move(prefix);
  prompt.insert(prompt.end(), body->begin(), body->end());
  prompt.insert(prompt.end(), suffix.begin(), suffix.end());
  if (prompt.size() != n) {
    return fail("internal prompt sizing error: requested " + std::to_string(n) + " tokens, built " +
                std::to_string(prompt.size()));
  }
  return prompt;
}

// The end-of-sequence id, the end-of-turn id the model names, then each stop text that is one
// vocabulary entry, without repeats.
template <class Engine>
std::vector<TokenId> collect_stop_tokens(const Engine& engine, const model::ModelFamily& family,
                                         std::optional<TokenId> eos,
                                         std::optional<TokenId> eot = std::nullopt) {
  return build_stop_token_ids(
      family.stop_strings(), [&engine](std::string_view t) { return engine.token_id(t); }, eos,
      eot);
}

}  // namespace parvelin::bench

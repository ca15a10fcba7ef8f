/*
 * Builds the text forms of a benchmark prompt: a one-message user chat rendered through the
 * family's template, and the repeat unit used for token-count sizing.
 */
#include "bench/prompts.h"

#include "bench/text_forms.h"
#include "common/text.h"

namespace parvelin::bench {

std::string render_user_prompt(const model::ModelFamily& family, std::string_view text,
                               bool thinking) {
  model::Json message = {{"role", "user"}, {"content", std::string(text)}};
  model::RenderOptions options = family.default_render_options();
  options.enable_thinking = thinking;
  return family.render_prompt(std::span<const model::Json>(&message, 1), {}, options);
}

std::string prompt_unit(std::string_view text) {
  std::string unit(text);
  size_t last = text.size();
  while (last > 0 && (static_cast<unsigned char>(text[last - 1]) & 0xc0) == 0x80) --last;
  if (last > 0) --last;
  bool ends_in_space = !text.empty() && trim(text.substr(last)).empty();
  if (!ends_in_space) unit += "\n";
  return unit;
}

}  // namespace parvelin::bench

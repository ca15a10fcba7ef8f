#include "model/model_family.h"

namespace parvelin::model {
namespace {

Unexpected<Error> thinking_history_conflict(std::string_view option) {
  return fail("chat_template_kwargs." + std::string(option) +
              " conflicts with another thinking-history option");
}

}  // namespace

RenderOptions ModelFamily::default_render_options() const {
  RenderOptions options;
  if (const auto effort = default_reasoning_effort())
    options.reasoning_effort = std::string(*effort);
  options.enable_thinking = default_enable_thinking();
  options.clear_thinking = true;
  options.add_generation_prompt = true;
  return options;
}

Expected<const ModelFamily*> model_family_by_name(std::string_view name) {
  for (const ModelFamily* family : {&deepseek4_family(), &qwen35moe_family(), &glm52_family()}) {
    if (family->name() == name) return family;
  }
  return fail("unknown PARVELIN model family " + std::string(name));
}

Expected<std::optional<bool>> combine_thinking_history(std::optional<bool> clear_thinking,
                                                       std::optional<bool> drop_thinking,
                                                       std::optional<bool> preserve_thinking) {
  std::optional<bool> clear = clear_thinking;
  if (drop_thinking) {
    if (clear && *clear != *drop_thinking) return thinking_history_conflict("drop_thinking");
    clear = drop_thinking;
  }
  if (preserve_thinking) {
    if (clear && *clear != !*preserve_thinking) {
      return thinking_history_conflict("preserve_thinking");
    }
    clear = !*preserve_thinking;
  }
  return clear;
}

}  // namespace parvelin::model

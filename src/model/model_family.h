// Model families: everything about a chat model that does not depend on how its weights run —
// names, control tokens, stop texts, reasoning-effort vocabulary and defaults, prompt rendering
// and the output assembler. Families are immutable singletons shared by every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/json_text.h"
#include "model/tool_call_parser.h"

namespace parvelin::model {

struct ModelFamilyInfo {
  std::string_view name;
  std::string_view architecture;
  std::string_view metadata_prefix;
  std::vector<std::string_view> reasoning_efforts;
  std::vector<std::string_view> special_tokens;
  std::vector<std::string_view> stop_strings;
  std::string_view end_of_turn;
  std::optional<std::string_view> default_reasoning_effort;
  uint32_t leading_dense_layers;
  float repetition_penalty;
  bool default_enable_thinking;
};

struct RenderOptions {
  std::optional<std::string> reasoning_effort;
  bool enable_thinking = false;
  bool clear_thinking = true;
  bool add_generation_prompt = true;
};

class ModelFamily {
 public:
  virtual ~ModelFamily() = default;

  virtual const ModelFamilyInfo& info() const = 0;
  // Never fails: ill-typed or missing members fall back to absent.
  virtual std::string render_prompt(std::span<const Json> messages, std::span<const Json> tools,
                                    const RenderOptions& options) const = 0;
  // `thinking` is the enable_thinking the prompt was rendered with.
  virtual std::unique_ptr<ToolCallParser> new_tool_parser(bool thinking) const = 0;

  std::string_view name() const { return info().name; }
  std::string_view architecture() const { return info().architecture; }
  std::string_view metadata_prefix() const { return info().metadata_prefix; }
  const std::vector<std::string_view>& reasoning_efforts() const {
    return info().reasoning_efforts;
  }
  const std::vector<std::string_view>& special_tokens() const { return info().special_tokens; }
  const std::vector<std::string_view>& stop_strings() const { return info().stop_strings; }
  std::string_view end_of_turn() const { return info().end_of_turn; }
  std::optional<std::string_view> default_reasoning_effort() const {
    return info().default_reasoning_effort;
  }
  uint32_t leading_dense_layers() const { return info().leading_dense_layers; }
  float repetition_penalty() const { return info().repetition_penalty; }
  bool default_enable_thinking() const { return info().default_enable_thinking; }

  RenderOptions default_render_options() const;
};

const ModelFamily& deepseek4_family();
const ModelFamily& qwen35moe_family();
const ModelFamily& glm52_family();

// The family whose name equals `name` byte for byte.
Expected<const ModelFamily*> model_family_by_name(std::string_view name);

// Combines a request's optional "clear_thinking", "drop_thinking" (same sense) and
// "preserve_thinking" (opposite sense) into the clear_thinking value they agree on, if any.
Expected<std::optional<bool>> combine_thinking_history(std::optional<bool> clear_thinking,
                                                       std::optional<bool> drop_thinking,
                                                       std::optional<bool> preserve_thinking);

}  // namespace parvelin::model

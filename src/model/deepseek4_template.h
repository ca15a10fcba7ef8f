// The DeepSeek-4 chat prompt: a beginning-of-sentence marker, an optional reasoning-effort
// preamble, the system text with a DSML tools section, "<｜User｜>"/"<｜Assistant｜>" turns,
// tool results in "<tool_result>" and assistant tool calls as a DSML block. Nothing is trimmed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "model/model_family.h"

namespace parvelin::model {

std::string render_deepseek4_prompt(std::span<const Json> messages, std::span<const Json> tools,
                                    const RenderOptions& options);

namespace deepseek4 {
extern const std::string_view kEffortMaxPreamble;
extern const std::string_view kEffortHighPreamble;
extern const std::string_view kToolsPrefix;
extern const std::string_view kToolsSuffix;
}  // namespace deepseek4

}  // namespace parvelin::model

// The Qwen3.5-MoE chat prompt: "<|im_start|>"/"<|im_end|>" turns, a tools system block, XML-like
// tool calls with one element per parameter, and think blocks for reasoning.
#pragma once

#include <span>
#include <string>

#include "model/model_family.h"

namespace parvelin::model {

std::string render_qwen35moe_prompt(std::span<const Json> messages, std::span<const Json> tools,
                                    const RenderOptions& options);

}  // namespace parvelin::model

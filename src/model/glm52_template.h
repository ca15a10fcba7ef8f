// The GLM-5.2 chat prompt: "[gMASK]<sop>", an effort line when thinking, tools as one JSON
// object per line, "<|system|>"/"<|user|>"/"<|assistant|>"/"<|observation|>" turns and
// "<arg_key>"/"<arg_value>" tool calls.
#pragma once

#include <span>
#include <string>

#include "model/model_family.h"

namespace parvelin::model {

std::string render_glm52_prompt(std::span<const Json> messages, std::span<const Json> tools,
                                const RenderOptions& options);

// A tool entry's definition: its "function" member when present, else the entry itself.
const Json& glm52_tool_definition(const Json& entry);
// The definition as listed: spaced JSON without the top-level "strict" and "defer_loading".
std::string glm52_tool_json(const Json& definition);

}  // namespace parvelin::model

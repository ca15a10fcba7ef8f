// Tool calls of the output assembler as the response writes them.
#pragma once

#include <span>
#include <vector>

#include "model/tool_call_parser.h"
#include "serve/api/chat_response.h"

namespace parvelin::serve {

// One ToolCall per parsed call, in order, each with a fresh "call_..." id and its arguments as
// compact JSON with the keys in ascending byte order.
std::vector<ToolCall> collect_tool_calls(std::span<const model::ParsedToolCall> calls);

// The stream form: call i gets index i and keeps its id, type and function.
std::vector<ChunkToolCall> number_tool_calls(const std::vector<ToolCall>& calls);

}  // namespace parvelin::serve

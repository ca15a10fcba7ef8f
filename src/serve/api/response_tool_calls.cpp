#include "serve/api/response_tool_calls.h"

#include "model/json_text.h"
#include "serve/api/request_id.h"

namespace parvelin::serve {

std::vector<ToolCall> collect_tool_calls(std::span<const model::ParsedToolCall> calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    ToolCall tool_call;
    tool_call.id = new_tool_call_id();
    tool_call.function.name = call.name;
    tool_call.function.arguments = model::compact_json(call.arguments);
    out.push_back(std::move(tool_call));
  }
  return out;
}

std::vector<ChunkToolCall> number_tool_calls(const std::vector<ToolCall>& calls) {
  std::vector<ChunkToolCall> out;
  out.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    out.push_back(ChunkToolCall{
        .index = static_cast<uint32_t>(i),
        .id = calls[i].id,
        .type = calls[i].type,
        .function = ChunkToolCallFunction{calls[i].function.name, calls[i].function.arguments},
    });
  }
  return out;
}

}  // namespace parvelin::serve

// Conversations as OpenAI-style clients send them in a tool loop, shared by the renderer tests
// of every family so that each family's table shows its own rendering of the same input.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "model/model_family.h"
#include "test_json.h"

namespace parvelin::model::testing {

inline Json tool_call(const std::string& id, const std::string& name,
                      const std::string& arguments) {
  return Json{
      {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// What clients send back for a turn that only called tools: "content" is null.
inline Json assistant_calling(std::vector<Json> calls) {
  return Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}};
}

inline Json tool_result(const std::string& call_id, const std::string& content) {
  return Json{{"role", "tool"}, {"tool_call_id", call_id}, {"content", content}};
}

inline std::vector<Json> null_content_with_tool_call() {
  return {msg("user", "Weather in Paris?"),
          assistant_calling({tool_call("call_1", "get_weather", R"({"city":"Paris"})")}),
          tool_result("call_1", "18C")};
}

// A turn after the last user message that reasoned nothing.
inline std::vector<Json> empty_reasoning() {
  Json answer = msg("assistant", "A");
  answer["reasoning_content"] = "";
  return {msg("user", "Q"), answer};
}

inline std::vector<Json> tool_results_then_user() {
  return {msg("user", "What is 6*7?"),
          assistant_calling({tool_call("call_1", "calc", R"({"expr":"6*7"})")}),
          tool_result("call_1", "42"), msg("user", "Now explain")};
}

// Results answer the second call first, one answers no call at all, then the first call.
inline std::vector<Json> results_out_of_call_order() {
  return {msg("user", "Compare"),
          assistant_calling({tool_call("call_a", "get_weather", R"({"city":"Paris"})"),
                             tool_call("call_b", "get_weather", R"({"city":"Rome"})")}),
          tool_result("call_b", "Rome: 25C"), tool_result("call_z", "stray"),
          tool_result("call_a", "Paris: 18C")};
}

inline std::vector<Json> nested_arguments() {
  return {msg("user", "Find"),
          assistant_calling({tool_call("call_1", "search",
                                       R"({"q":"x","filter":{"tags":["a","b"],"limit":2}})")})};
}

// The tool that nested_arguments calls, with a nested schema.
inline Json search_tool() {
  return json(R"({"type":"function","function":{"name":"search","parameters":{"type":"object",
      "properties":{"q":{"type":"string"},"filter":{"type":"object"}}}}})");
}

// One row of a family's rendering table.
struct RenderCase {
  const char* name;
  std::vector<Json> messages;
  std::vector<Json> tools;
  RenderOptions options;
  std::string expected;
};

inline void expect_renderings(const ModelFamily& family, std::span<const RenderCase> cases) {
  for (const RenderCase& c : cases) {
    EXPECT_EQ(family.render_prompt(c.messages, c.tools, c.options), c.expected) << c.name;
  }
}

}  // namespace parvelin::model::testing

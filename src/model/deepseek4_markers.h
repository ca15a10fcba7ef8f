// Turn markers and DSML tool-call tags of DeepSeek-4, shared by its prompt renderer and its
// output assembler. "｜" is U+FF5C and "▁" is U+2581, both in UTF-8.
#pragma once

#include <string_view>

namespace parvelin::model::deepseek4 {

inline constexpr std::string_view kBeginOfSentence = "<｜begin▁of▁sentence｜>";
inline constexpr std::string_view kEndOfSentence = "<｜end▁of▁sentence｜>";
inline constexpr std::string_view kUser = "<｜User｜>";
inline constexpr std::string_view kAssistant = "<｜Assistant｜>";

inline constexpr std::string_view kBlockOpen = "<｜DSML｜tool_calls>";
inline constexpr std::string_view kBlockClose = "</｜DSML｜tool_calls>";
inline constexpr std::string_view kInvokeOpen = "<｜DSML｜invoke name=\"";
inline constexpr std::string_view kNameEnd = "\">";
inline constexpr std::string_view kInvokeClose = "</｜DSML｜invoke>";
inline constexpr std::string_view kParameterOpen = "<｜DSML｜parameter name=\"";
inline constexpr std::string_view kStringAttribute = "string=\"";
inline constexpr std::string_view kParameterClose = "</｜DSML｜parameter>";

}  // namespace parvelin::model::deepseek4

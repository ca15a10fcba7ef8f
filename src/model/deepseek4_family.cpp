/*
 * Registers the deepseek4 model family. One function-local instance reports fixed metadata,
 * renders prompts through render_deepseek4_prompt, and wraps a DeepSeek4ToolParser in a
 * TokenBytesParser for output.
 */
#include "model/deepseek4_markers.h"
#include "model/deepseek4_template.h"
#include "model/deepseek4_tool_parser.h"
#include "model/model_family.h"
#include "model/token_text.h"

namespace parvelin::model {
namespace {

class DeepSeek4Family final : public ModelFamily {
 public:
  const ModelFamilyInfo& info() const override {
    // Built once on first call. The default effort "low" gets no preamble from the prompt
    // renderer. The special tokens include the think tags and the DSML marker that the tool parser
    // switches on.
    static const ModelFamilyInfo kInfo{
        .name = "deepseek4",
        .architecture = "deepseek4",
        .metadata_prefix = "deepseek4",
        .reasoning_efforts = {"low", "high", "max"},
        .special_tokens = {deepseek4::kBeginOfSentence, deepseek4::kEndOfSentence, deepseek4::kUser,
                           deepseek4::kAssistant, "<think>", "</think>", "｜DSML｜"},
        .stop_strings = {deepseek4::kUser},
        .end_of_turn = deepseek4::kEndOfSentence,
        .default_reasoning_effort = "low",
        .leading_dense_layers = 0,
        .repetition_penalty = 1.0f,
        .default_enable_thinking = false,
    };
    return kInfo;
  }

  std::string render_prompt(std::span<const Json> messages, std::span<const Json> tools,
                            const RenderOptions& options) const override {
    return render_deepseek4_prompt(messages, tools, options);
  }

  std::unique_ptr<ToolCallParser> new_tool_parser(bool thinking) const override {
    // A new parser is made for each call, because the parser keeps its mode and buffered text
    // between pieces.
    return std::make_unique<TokenBytesParser>(std::make_unique<DeepSeek4ToolParser>(thinking));
  }
};

}  // namespace

const ModelFamily& deepseek4_family() {
  // A function-local static is built once, thread-safely, and shared by every caller.
  static const DeepSeek4Family kFamily;
  return kFamily;
}

}  // namespace parvelin::model

#include "model/glm52_template.h"
#include "model/glm52_tool_parser.h"
#include "model/model_family.h"
#include "model/token_text.h"

namespace parvelin::model {
namespace {

class Glm52Family final : public ModelFamily {
 public:
  const ModelFamilyInfo& info() const override {
    static const ModelFamilyInfo kInfo{
        .name = "glm52",
        .architecture = "glm-dsa",
        .metadata_prefix = "glm-dsa",
        .reasoning_efforts = {"high", "max"},
        .special_tokens =
            {"[gMASK]",          "[MASK]",    "[sMASK]",       "<sop>",           "<eop>",
             "<|system|>",       "<|user|>",  "<|assistant|>", "<|observation|>", "<|endoftext|>",
             "<think>",          "</think>",  "<tool_call>",   "</tool_call>",    "<tool_response>",
             "</tool_response>", "<arg_key>", "</arg_key>",    "<arg_value>",     "</arg_value>",
             "/nothink"},
        .stop_strings = {"<|user|>", "<|observation|>", "<|endoftext|>"},
        .end_of_turn = "<|endoftext|>",
        .default_reasoning_effort = "max",
        .leading_dense_layers = 3,
        .repetition_penalty = 1.2f,
        .default_enable_thinking = true,
    };
    return kInfo;
  }

  std::string render_prompt(std::span<const Json> messages, std::span<const Json> tools,
                            const RenderOptions& options) const override {
    return render_glm52_prompt(messages, tools, options);
  }

  std::unique_ptr<ToolCallParser> new_tool_parser(bool thinking) const override {
    return std::make_unique<TokenBytesParser>(std::make_unique<Glm52ToolParser>(thinking));
  }
};

}  // namespace

const ModelFamily& glm52_family() {
  static const Glm52Family kFamily;
  return kFamily;
}

}  // namespace parvelin::model

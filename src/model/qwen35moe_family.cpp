#include "model/model_family.h"
#include "model/qwen35moe_template.h"
#include "model/qwen35moe_tool_parser.h"
#include "model/token_text.h"

namespace parvelin::model {
namespace {

class Qwen35MoeFamily final : public ModelFamily {
 public:
  const ModelFamilyInfo& info() const override {
    static const ModelFamilyInfo kInfo{
        .name = "qwen35moe",
        .architecture = "qwen35moe",
        .metadata_prefix = "qwen35moe",
        .reasoning_efforts = {},
        .special_tokens = {"<|endoftext|>",
                           "<|im_start|>",
                           "<|im_end|>",
                           "<|object_ref_start|>",
                           "<|object_ref_end|>",
                           "<|box_start|>",
                           "<|box_end|>",
                           "<|quad_start|>",
                           "<|quad_end|>",
                           "<|vision_start|>",
                           "<|vision_end|>",
                           "<|vision_pad|>",
                           "<|image_pad|>",
                           "<|video_pad|>",
                           "<tool_call>",
                           "</tool_call>",
                           "<|fim_prefix|>",
                           "<|fim_middle|>",
                           "<|fim_suffix|>",
                           "<|fim_pad|>",
                           "<|repo_name|>",
                           "<|file_sep|>",
                           "<tool_response>",
                           "</tool_response>",
                           "<think>",
                           "</think>"},
        .stop_strings = {"<|im_end|>", "<|endoftext|>"},
        .end_of_turn = "<|im_end|>",
        .default_reasoning_effort = std::nullopt,
        .leading_dense_layers = 0,
        .repetition_penalty = 1.0f,
        .default_enable_thinking = true,
    };
    return kInfo;
  }

  std::string render_prompt(std::span<const Json> messages, std::span<const Json> tools,
                            const RenderOptions& options) const override {
    return render_qwen35moe_prompt(messages, tools, options);
  }

  std::unique_ptr<ToolCallParser> new_tool_parser(bool thinking) const override {
    return std::make_unique<TokenBytesParser>(std::make_unique<Qwen35MoeToolParser>(thinking));
  }
};

}  // namespace

const ModelFamily& qwen35moe_family() {
  static const Qwen35MoeFamily kFamily;
  return kFamily;
}

}  // namespace parvelin::model

// libFuzzer target over the chat request body: any byte string must decode or fail with a
// description; a decoded request must pass every validator and, when valid, the prompt renderers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "model/model_family.h"
#include "serve/api/chat_request.h"
#include "serve/api/request_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace parvelin;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = serve::decode_chat_request(body);
  if (!request) return 0;
  for (const model::ModelFamily* family :
       {&model::deepseek4_family(), &model::glm52_family(), &model::qwen35moe_family()}) {
    const auto no_tools = serve::validate_messages(*request);
    const auto options = serve::validate_reasoning_effort(*request, *family);
    if (no_tools && options) {
      std::span<const model::Json> tools;
      if (request->tools && !*no_tools) tools = *request->tools;
      (void)family->render_prompt(request->messages, tools, *options);
    }
    (void)serve::validate_sampling(*request, *family);
    (void)serve::validate_max_tokens(*request, 8192);
    (void)serve::validate_stop(*request);
  }
  return 0;
}

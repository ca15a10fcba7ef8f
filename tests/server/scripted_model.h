// The model the server's process tests run: a small Qwen3.5-MoE-shaped image (byte tokens, the
// family's markers and two longer tokens, two MoE rows) and the scripted backend that "runs" it on
// the CPU. The backend answers "</think>" once per turn and then "x" for every further token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/backend.h"

namespace parvelin::testing {

// 256 byte tokens, the family's special tokens, then two tokens of several bytes: " \xE4" and
// ".\n\n".
std::vector<std::string> scripted_vocabulary();
uint64_t scripted_vocabulary_size();

// The descriptor the test program registers: Qwen3.5-MoE's image form and run assets under a
// display name without a compatibility record.
BackendDescriptor scripted_descriptor();

// Writes <dir>/<name> and returns its path.
std::string write_scripted_image(const std::string& dir,
                                 const std::string& name = "model.parvelin.gguf");

// The next token after `held`, by the rule above.
TokenId scripted_next_token(const std::vector<TokenId>& held);

}  // namespace parvelin::testing

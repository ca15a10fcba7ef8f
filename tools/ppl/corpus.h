// The English evaluation text every configuration of a perplexity run scores; compiled in, so
// every run of every build scores the same bytes.
#pragma once

#include <string_view>

namespace parvelin::ppl {

std::string_view builtin_corpus();

}  // namespace parvelin::ppl

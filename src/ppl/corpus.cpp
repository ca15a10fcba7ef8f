#include "ppl/corpus.h"
namespace parvelin::ppl {
std::string_view builtin_corpus() { return "placeholder\n"; }
}  // namespace parvelin::ppl

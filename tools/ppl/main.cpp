#include <iostream>
#include <string>
#include <vector>

#include "backends/registry.h"
#include "ppl/driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  int status = parvelin::ppl::ppl_main(arguments, parvelin::ppl::default_ppl_environment(parvelin::backend_registry()));
  std::cout.flush();
  return status;
}

#include <iostream>
#include <string>
#include <vector>

#include "ppl/driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  int status = parvelin::ppl::ppl_main(arguments, parvelin::ppl::default_ppl_environment());
  std::cout.flush();
  return status;
}

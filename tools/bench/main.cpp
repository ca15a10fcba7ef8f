#include "backends/registry.h"
#include "bench/driver.h"

int main(int argc, char** argv) {
  return parvelin::bench::program_main(argc, argv, parvelin::backend_registry());
}

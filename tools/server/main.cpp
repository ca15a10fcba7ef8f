#include "backends/registry.h"
#include "server/server_main.h"

int main(int argc, char** argv) {
  return parvelin::server::program_main(argc, argv, parvelin::backend_registry());
}

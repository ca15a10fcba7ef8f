// The emulated device's table of kernels by name, filled at program start by the registrations
// of every GPU source (gpu/kernel_registry.h).
#pragma once

#include <string>
#include <vector>

namespace parvelin::emu {

class KernelRegistration {
 public:
  template <class... Args>
  KernelRegistration(const char* name, void (*kernel)(Args...)) {
    add(name, reinterpret_cast<const void*>(kernel));
  }

 private:
  static void add(const char* name, const void* kernel);
};

// Names of every registered kernel, sorted, each once.
std::vector<std::string> registered_kernel_names();
// Whether a kernel is registered under this name.
bool is_kernel_registered(const std::string& name);

}  // namespace parvelin::emu

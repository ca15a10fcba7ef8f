/*
 * Keeps one process-wide map from kernel name to kernel address, filled by KernelRegistration::add
 * and read by the two queries, each under the map's mutex. The map is built on the heap at first
 * use and never freed; emplace keeps the first address when a name repeats, and std::map order
 * keeps the name list sorted.
 */
#include "gpu/emu/kernel_registry.h"

#include <map>
#include <mutex>

namespace parvelin::emu {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, const void*> kernels;
};

// Constructed on first use, so registrations from any library's static initialisers find it.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

void KernelRegistration::add(const char* name, const void* kernel) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.kernels.emplace(name, kernel);
}

std::vector<std::string> registered_kernel_names() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> names;
  names.reserve(r.kernels.size());
  for (const auto& [name, kernel] : r.kernels) names.push_back(name);
  return names;
}

bool is_kernel_registered(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.kernels.count(name) != 0;
}

}  // namespace parvelin::emu

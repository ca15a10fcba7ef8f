// The whole run of the benchmark program, from parsed options to exit status.
#pragma once

#include "bench/bench_args.h"
#include "common/error.h"
#include "common/error_report.h"
#include "engine/backend_registry.h"

namespace parvelin::bench {

// `registry` holds the backends the model image is matched against: the program passes the
// compiled one.
Expected<void> bench_main(const Args& args, BackendRegistry registry);
// Runs the benchmark and turns its outcome into the exit status, printing the error report.
int program_main(int argc, const char* const* argv, BackendRegistry registry);

}  // namespace parvelin::bench

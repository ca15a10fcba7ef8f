// The server process: from the command line, through every check that needs no GPU work, to a
// listener that answers while the model loads in the background, until a signal or a failed load
// ends serving and the engine's worker has been joined.
#pragma once

#include <iosfwd>

#include "common/error.h"
#include "engine/backend_registry.h"
#include "server/server_cli.h"

namespace parvelin::server {

// The start-up sequence and the serving that follows. `registry` holds the backends the model
// image is matched against (the program passes the compiled one); the inspection report goes to
// `out`.
Expected<void> server_main(const Args& args, BackendRegistry registry, std::ostream& out);

// Installs logging, parses the process arguments (ending the process on help, version or a
// command-line error) and runs the server; returns the exit status, after writing "Error: " and
// the error with its causes to standard error when the run failed.
int program_main(int argc, const char* const* argv, BackendRegistry registry);

}  // namespace parvelin::server

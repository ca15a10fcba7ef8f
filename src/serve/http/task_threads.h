// Threads for work that may block for as long as a generation runs: a router answering a request,
// a response stream's task. A thread whose task has ended waits a while for the next one before it
// ends, so a busy server keeps reusing a handful of threads (their stacks and allocator arenas)
// instead of creating and ending one per request, which left the process holding more memory the
// longer it ran. Never queues: a task that finds no idle thread gets a new one, as a status request
// must not wait behind completions.
#pragma once

#include <functional>

namespace parvelin::serve {

// Runs |task| on an idle thread or a new one. Throws std::system_error when no thread can be made.
void run_task(std::function<void()> task);

// Threads now waiting for a task (for tests).
size_t idle_task_threads();

}  // namespace parvelin::serve

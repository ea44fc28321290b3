// Process entry: build the runtime, run the main task, exit with its status.
#include <malloc.h>

#include <cstdio>
#include <exception>

#include "main/lifetime.hpp"
#include "runtime/exit_status.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  // The tree is many small, long-lived allocations made from every worker
  // thread between short-lived listing buffers; one arena per thread would
  // keep each thread's freed listing memory resident on its own.
  ::mallopt(M_ARENA_MAX, 2);
  int status = 1;
  try {
    // Never destroyed: request tasks that were still waiting on the server
    // when serving ended are abandoned, not unwound; the mount is gone.
    auto* runtime = new dravik::runtime::Runtime();
    status = runtime->block_on(dravik::main_task(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: the runtime could not be created: %s\n", e.what());
    return 1;
  }
  dravik::exit_now(static_cast<dravik::ExitStatus>(status));
}

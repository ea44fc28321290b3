// Process entry: build the runtime, run the main task, exit with its status.
#include <cstdio>
#include <exception>

#include "main/lifetime.hpp"
#include "runtime/exit_status.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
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

// Process entry: build the runtime, run the main task, exit with its status.
#include <cstdio>
#include <exception>

#include <boost/asio/awaitable.hpp>

#include "log/log.hpp"
#include "main/lifetime.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  try {
    dravik::runtime::Runtime runtime;
    return runtime.block_on(dravik::main_task(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: the runtime could not be created: %s\n", e.what());
    return 1;
  }
}

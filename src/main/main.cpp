// Process entry: build the runtime, run the main task, exit with its status.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <boost/asio/awaitable.hpp>

#include "main/lifetime.hpp"
#include "runtime/exit_status.hpp"
#include "runtime/runtime.hpp"

namespace {

// Ends the process as soon as the main task has its status: request tasks
// that were still waiting on the server when serving ended are abandoned,
// not unwound, and no worker thread has to be joined first.
boost::asio::awaitable<int> run_to_exit(int argc, char** argv) {
  const int status = co_await dravik::main_task(argc, argv);
  dravik::exit_now(static_cast<dravik::ExitStatus>(status));
  co_return status;
}

// Up to 1024 requests in flight, each with a connection of its own, need
// more descriptors than the usual soft limit of 1024: take what the hard
// limit allows. Nothing changes when that cannot be done.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One malloc arena for every two lanes. Every read allocates and frees on
// its lane (libcurl's transfer state, coroutine frames, the reply), and
// lanes that share an arena queue on its lock: with two arenas for fifteen
// lanes, 16 readers made 53,000 random reads a second where one arena for
// two lanes let them make 110,000-140,000. Fewer arenas still pay off in
// memory: the tree is many small, long-lived allocations made from every
// lane between short-lived listing buffers, and each arena keeps the pages
// a listing's buffers leave between its live blocks (once per arena; with
// eight, 100,000 files listed again and again cost about 160 bytes a file
// more than with two).
int malloc_arenas(unsigned lanes) { return static_cast<int>(std::max(2u, (lanes + 1) / 2)); }

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_ARENA_MAX, malloc_arenas(dravik::runtime::default_worker_count()));
  raise_descriptor_limit();
  try {
    // Never destroyed: the process ends from inside it.
    auto* runtime = new dravik::runtime::Runtime();
    return runtime->block_on(run_to_exit(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: the runtime could not be created: %s\n", e.what());
    return 1;
  }
}

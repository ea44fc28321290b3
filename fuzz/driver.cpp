/*
 * Feeds inputs to the target's fuzz_one, from standard input when there are no arguments and
 * otherwise file by file. The bytes are read into a string, copied into a GuardedInput and passed
 * on as a view, which is valid only until fuzz_one returns and the mapping goes. Status 0 means
 * that every input was run, and 2 that one could not be opened or mapped, or that none was found.
 */
#include "driver.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The bytes copied to the end of a mapping whose next page is PROT_NONE.
class GuardedInput {
 public:
  explicit GuardedInput(const std::string& bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 10 bytes take one data page plus the guard,
    // and data_ starts at offset 4086. Empty input takes the guard page alone, and its view has
    // length zero.
    const std::size_t data_pages = (bytes.size() + page - 1) / page;
    length_ = (data_pages + 1) * page;
    void* mapping = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      std::perror("mmap");
      std::exit(2);
    }
    base_ = static_cast<char*>(mapping);
    char* guard = base_ + data_pages * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) {
      std::perror("mprotect");
      std::exit(2);
    }
    data_ = guard - bytes.size();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedInput() { ::munmap(base_, length_); }
  // A copy would unmap the same pages a second time.
  GuardedInput(const GuardedInput&) = delete;
  GuardedInput& operator=(const GuardedInput&) = delete;

  std::string_view view() const { return {data_, size_}; }

 private:
  char* base_ = nullptr;
  std::size_t length_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

void run(const std::string& bytes) {
  GuardedInput input(bytes);
  dravik::fuzz::fuzz_one(input.view());
}

std::string read_all(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    run(read_all(std::cin));
    return 0;
  }
  namespace fs = std::filesystem;
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    if (fs::is_directory(argv[i])) {
      // Subdirectories are not entered, and the order of the files is unspecified.
      for (const auto& entry : fs::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.emplace_back(argv[i]);
    }
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::cerr << "cannot read " << file << "\n";
        return 2;
      }
      // Replaying a corpus: a crash's output names the input that caused it.
      if (files.size() > 1) std::cerr << "input " << file.string() << "\n";
      run(read_all(in));
      ++count;
    }
  }
  // A replay of an empty corpus proves nothing.
  if (count == 0) {
    std::cerr << "no input files\n";
    return 2;
  }
  return 0;
}

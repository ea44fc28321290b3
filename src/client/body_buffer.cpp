#include "client/body_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dravik::client {

BodyBuffer::~BodyBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool BodyBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (capacity > SIZE_MAX - page) return false;
  capacity = (capacity + page - 1) / page * page;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not follow mremap: the range a move leaves keeps
  // the shadow of the writes made there, and a buffer that another thread
  // maps at that address later seems to race with them. Moved by hand,
  // with a munmap it sees.
  void* grown = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) return false;
  if (data_ != nullptr) {
    std::memcpy(grown, data_, size_);
    ::munmap(data_, capacity_);
  }
#else
  void* grown = data_ == nullptr
                    ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
#endif
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

bool BodyBuffer::append(const char* data, std::size_t size) {
  if (size > capacity_ - size_) {
    // Doubling keeps the number of moves logarithmic; the room not yet
    // written costs nothing.
    const std::size_t wanted = std::max(size_ + size, std::max<std::size_t>(capacity_ * 2, 64 * 1024));
    // If the doubled size is refused, the bare need may still fit.
    if (!reserve(wanted) && !reserve(size_ + size)) return false;
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

}  // namespace dravik::client

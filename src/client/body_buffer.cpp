#include "client/body_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace dravik::client {

BodyBuffer::~BodyBuffer() { std::free(data_); }

bool BodyBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

bool BodyBuffer::append(const char* data, std::size_t size) {
  if (size > capacity_ - size_) {
    // Doubling keeps the number of moves logarithmic; the room not yet
    // written costs nothing.
    const std::size_t wanted = std::max(size_ + size, std::max<std::size_t>(capacity_ * 2, 64 * 1024));
    if (!reserve(wanted) && !reserve(size_ + size)) return false;
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

}  // namespace dravik::client

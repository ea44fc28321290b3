// BodyBuffer: where a listing's body is collected while it arrives.
//
// Its memory is a mapping of its own, grown with mremap: the kernel moves
// the pages instead of copying them, and pages never written are never
// resident, so a body of n bytes holds about n bytes of memory while it
// grows (a std::string holds its old and its new copy at once on every
// doubling). Dropping the buffer gives every page back to the system at
// once. Taken from the heap instead, a body would leave a hole of its size
// among the nodes its entries become (glibc serves blocks of that size from
// the heap once one such block was freed), resident for the process's
// life.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravik::client {

class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Room for at least `capacity` bytes in all; false when memory runs out.
  bool reserve(std::size_t capacity);
  // False when memory runs out; the buffer is then unchanged.
  bool append(const char* data, std::size_t size);
  // Forgets the bytes, keeps the room.
  void clear() { size_ = 0; }

  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace dravik::client

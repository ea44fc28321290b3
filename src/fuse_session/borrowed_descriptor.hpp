// An Asio descriptor object over a descriptor someone else owns: it waits
// for readiness on it and gives it back, unclosed, when it goes away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace dravik::fuse {

class BorrowedDescriptor {
 public:
  BorrowedDescriptor(const boost::asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;
  ~BorrowedDescriptor() {
    if (descriptor_.is_open()) descriptor_.release();
  }

  boost::asio::posix::stream_descriptor& get() { return descriptor_; }

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace dravik::fuse

/*
 * Listens on a loopback port the kernel picks and fills its accept queue with connections that
 * stay open as long as the object, since a later connect hangs just while the queue is full.
 */
#include "support/unanswered_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace dravik::testing {

UnansweredPort::UnansweredPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The address asks for port 0, so getsockname has to write the real port back into it before the
  // fillers can connect there.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // A backlog of 0 still queues one connection; two more make sure.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a blocking connect would itself hang here once the queue is full.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers_.push_back(filler);
  }
}

UnansweredPort::~UnansweredPort() {
  for (int filler : fillers_) ::close(filler);
  ::close(listener_);
}

}  // namespace dravik::testing

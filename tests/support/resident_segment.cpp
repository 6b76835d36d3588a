#include "support/resident_segment.hpp"

#include "pavo2/packet.hpp"
#include "pavo2/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tav::testing {

resident_segment::resident_segment() : dir_(root_.path() + "/pavo2") {
  std::string error;
  segment_ = pavo2::driver_segment::create(dir_, error);
  if (!segment_) throw std::runtime_error("cannot make a driver segment: " + error);
  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = pavo2::control_socket_path(dir_);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot make the control socket " + path);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  server_ = std::thread([this] { serve(); });
}

resident_segment::~resident_segment() {
  stop_serving();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void resident_segment::stop_serving() {
  if (!server_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  server_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void resident_segment::go_stale() {
  stop_serving();
  segment_->abandon();
}

void resident_segment::serve() {
  std::vector<int> callers;
  for (;;) {
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const int c : callers) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) callers.push_back(c);
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      pavo2::request req;
      const ssize_t got = ::recv(fds[i].fd, &req, sizeof req, MSG_DONTWAIT);
      if (got <= 0) {
        ::close(fds[i].fd);
        callers.erase(std::find(callers.begin(), callers.end(), fds[i].fd));
        continue;
      }
      pavo2::reply rep;
      rep.regs = req.regs;
      const int fd = req.regs.ah == pavo2::fn::get_segment ? segment_->memory_fd() : -1;
      (void)pavo2::send_packet(fds[i].fd, &rep, sizeof rep, fd);
    }
  }
  for (const int c : callers) ::close(c);
}

}  // namespace tav::testing

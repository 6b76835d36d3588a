#include "pavo2/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pavo2 {

driver_client::open_result driver_client::connect(const std::string& dir) {
  auto opened = mapped_segment::open_resident(dir);
  open_result r;
  r.reason = std::move(opened.reason);
  r.refused = opened.refused;
  r.stale_pid = opened.stale_pid;
  if (opened.segment) r.client.reset(new driver_client(std::move(opened.segment), dir));
  return r;
}

driver_client::~driver_client() {
  if (socket_ >= 0) ::close(socket_);
}

registers driver_client::call(const registers& in, const std::string& payload, int pass_fd) {
  if (is_work_area_function(in.ah)) return serve_work_area(in);
  std::lock_guard lock(mutex_);
  return send_action(in, payload, pass_fd);
}

registers driver_client::serve_work_area(const registers& in) {
  segment_view v = view();
  registers out = in;
  switch (in.ah) {
    case fn::get_z:
      out.al = v.z();
      break;
    case fn::get_work_base:
      out.si = work_base;
      break;
    case fn::peek:
      out.al = v.load(in.si);
      break;
    case fn::poke:
      v.store(in.si, in.al);
      if (in.si == work_base + work::z_value) v.note_change();  // Z changed: wake the waiters
      break;
    case fn::get_channel_groups:
      out.al = v.load(work_base + work::group_al);
      out.ah = v.load(work_base + work::group_ah);
      out.bl = v.load(work_base + work::group_bl);
      out.bh = v.load(work_base + work::group_bh);
      break;
    default:
      break;
  }
  return out;
}

namespace {

// One request packet, with a descriptor beside it when there is one.
ssize_t send_request(int socket, const request& req, int pass_fd) {
  iovec iov{const_cast<request*>(&req), sizeof req};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

}  // namespace

registers driver_client::send_action(const registers& in, const std::string& payload, int pass_fd) {
  last_payload_.clear();
  auto fail = [&](std::string why) {
    last_status_ = call_status::refused;
    last_error_ = std::move(why);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    return in;
  };
  if (payload.size() > payload_capacity) return fail("payload too large");
  // One connection per process, made at the first action call and kept; a driver that went away
  // meanwhile is tried once more on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (socket_ < 0) {
      socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (socket_ < 0) return fail(std::strerror(errno));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = control_socket_path(dir_);
      if (path.size() >= sizeof addr.sun_path) return fail("driver directory path too long: " + dir_);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("cannot reach the driver: " + std::string(std::strerror(errno)));
    }
    request req;
    req.regs = in;
    req.payload_size = static_cast<std::uint16_t>(payload.size());
    std::memcpy(req.payload, payload.data(), payload.size());
    const ssize_t sent = send_request(socket_, req, pass_fd);
    reply rep;
    ssize_t got = -1;
    if (sent == static_cast<ssize_t>(sizeof req)) {
      do {
        got = ::recv(socket_, &rep, sizeof rep, 0);
      } while (got < 0 && errno == EINTR);
    }
    if (got == static_cast<ssize_t>(sizeof rep) && rep.magic == protocol_magic) {
      last_status_ = rep.status;
      last_error_.clear();
      last_payload_.assign(rep.payload, std::min<std::size_t>(rep.payload_size, payload_capacity));
      return rep.status == call_status::done ? rep.regs : in;
    }
    ::close(socket_);
    socket_ = -1;
  }
  return fail("the driver did not answer");
}

}  // namespace pavo2

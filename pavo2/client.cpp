#include "pavo2/client.hpp"

#include "pavo2/packet.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pavo2 {

namespace {

// How long a driver may take to hand over its memory before it counts as not answering.
constexpr int handshake_ms = 5000;

ssize_t send_request(int socket, const request& req, int pass_fd) { return send_packet(socket, &req, sizeof req, pass_fd); }

// One reply packet, and the descriptor that came with it (-1 when none; any more are closed).
ssize_t receive_reply(int socket, reply& rep, int& passed_fd) { return receive_packet(socket, &rep, sizeof rep, passed_fd); }

// A connection to the control socket in dir, checked to be served by this user; -1 with why.
int connect_control(const std::string& dir, pid_t& pid, std::string& why) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = control_socket_path(dir);
  if (path.size() >= sizeof addr.sun_path) {
    why = "driver directory path too long: " + dir;
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    why = "cannot reach the driver: " + std::string(std::strerror(errno));
    ::close(fd);
    return -1;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    why = "refusing " + path + ": it is served by another user";
    ::close(fd);
    return -1;
  }
  pid = cred.pid;
  return fd;
}

}  // namespace

driver_client::open_result driver_client::connect(const std::string& dir) {
  open_result r;
  segment_file found = find_segment_file(dir);
  r.reason = found.reason;
  r.refused = found.refused;
  r.stale_pid = found.stale_pid;
  if (found.file_fd < 0) return r;
  ::close(found.dir_fd);
  auto fail = [&](std::string why, int socket = -1) {
    if (socket >= 0) ::close(socket);
    ::close(found.file_fd);
    r.reason = std::move(why);
    return std::move(r);
  };
  pid_t pid = 0;
  std::string why;
  const int socket = connect_control(dir, pid, why);
  if (socket < 0) {
    r.refused = why.rfind("refusing", 0) == 0;
    return fail(why);
  }
  // The memory comes from the driver itself, never from a file anybody could cut short.
  request req;
  req.regs.ah = fn::get_segment;
  if (send_request(socket, req, -1) != static_cast<ssize_t>(sizeof req)) return fail("the driver did not answer", socket);
  pollfd p{socket, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, handshake_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return fail("the driver did not answer", socket);
  reply rep;
  int memory_fd = -1;
  const ssize_t got = receive_reply(socket, rep, memory_fd);
  if (got != static_cast<ssize_t>(sizeof rep) || rep.magic != protocol_magic || rep.status != call_status::done ||
      memory_fd < 0) {
    if (memory_fd >= 0) ::close(memory_fd);
    return fail("the driver did not hand over its memory", socket);
  }
  auto memory = segment_memory::adopt(memory_fd, why);
  if (!memory) return fail(why, socket);
  if (!memory->view().has_signature()) return fail("the driver in " + dir + " is leaving", socket);
  r.reason.clear();
  r.client.reset(new driver_client(std::move(memory), found.file_fd, socket, pid, dir));
  return r;
}

driver_client::~driver_client() {
  if (socket_ >= 0) ::close(socket_);
  if (file_fd_ >= 0) ::close(file_fd_);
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

registers driver_client::send_action(const registers& in, const std::string& payload, int pass_fd) {
  last_payload_.clear();
  auto fail = [&](std::string why, bool gone) {
    last_status_ = call_status::refused;
    last_error_ = std::move(why);
    if (gone) reachable_ = false;
    return in;
  };
  if (payload.size() > payload_capacity) return fail("payload too large", false);
  // The connection is the one the memory came over: a call reaches the driver whose segment this
  // client maps, or none.
  if (!reachable_) return fail("the driver has gone", true);
  request req;
  req.regs = in;
  req.payload_size = static_cast<std::uint16_t>(payload.size());
  std::memcpy(req.payload, payload.data(), payload.size());
  if (send_request(socket_, req, pass_fd) != static_cast<ssize_t>(sizeof req)) return fail("the driver has gone", true);
  reply rep;
  int stray = -1;
  const ssize_t got = receive_reply(socket_, rep, stray);
  if (stray >= 0) ::close(stray);
  if (got != static_cast<ssize_t>(sizeof rep) || rep.magic != protocol_magic) return fail("the driver has gone", true);
  last_status_ = rep.status;
  last_error_.clear();
  last_payload_.assign(rep.payload, std::min<std::size_t>(rep.payload_size, payload_capacity));
  return rep.status == call_status::done ? rep.regs : in;
}

}  // namespace pavo2

// Calling the resident driver from another process: the register call that stands for its
// software interrupt, and the wait for a change of its Z value or key-on flags.
#pragma once

#include "pavo2/protocol.hpp"
#include "pavo2/registers.hpp"
#include "pavo2/segment.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace pavo2 {

class driver_client {
 public:
  struct open_result {
    std::unique_ptr<driver_client> client;  // null when no driver can be used
    std::string reason;                     // why not
    bool refused = false;                   // the directory or segment breaks the safety rules
    std::uint32_t stale_pid = 0;            // the process of a driver that ended without leaving
  };
  // Finds the driver resident in dir: its segment file locked by a live driver, its control
  // socket served by a process of this user, which hands over the segment's memory (function
  // 30h); the memory is mapped when it is sealed at its size.
  static open_result connect(const std::string& dir);

  ~driver_client();
  driver_client(const driver_client&) = delete;
  driver_client& operator=(const driver_client&) = delete;

  // One driver call. Work-area functions are served here, as memory accesses; the others go to
  // the driver process and return once it has acknowledged them. When the driver cannot be
  // reached the registers come back unchanged, `last_error` says why and `reachable` turns
  // false. A descriptor (not -1) goes with the request; the caller keeps its own copy.
  registers call(const registers& in, const std::string& payload = {}, int pass_fd = -1);
  call_status last_status() const { return last_status_; }
  const std::string& last_error() const { return last_error_; }
  // The text that came with the last reply (status lines, or why the driver refused the call).
  const std::string& last_payload() const { return last_payload_; }

  // Sleeps until the change counter differs from `seen` or timeout_ms passes (never, when it is
  // negative); true on a change.
  bool wait_change(std::uint32_t seen, int timeout_ms) const { return view().wait_change(seen, timeout_ms); }
  std::uint32_t change_count() const { return view().change_count(); }
  segment_view view() const { return memory_->view(); }
  const std::string& dir() const { return dir_; }

  // The connection to the driver: it hangs up when the driver's process ends, however it ends.
  int connection() const { return socket_; }
  pid_t driver_pid() const { return driver_pid_; }
  // False once an action call found the driver gone.
  bool reachable() const { return reachable_; }
  // True while the driver still holds the lock of the segment file this client found.
  bool lock_held() const { return segment_lock_held(file_fd_); }

 private:
  driver_client(std::unique_ptr<segment_memory> memory, int file_fd, int socket, pid_t pid, std::string dir)
      : memory_(std::move(memory)), file_fd_(file_fd), socket_(socket), driver_pid_(pid), dir_(std::move(dir)) {}
  registers serve_work_area(const registers& in);
  registers send_action(const registers& in, const std::string& payload, int pass_fd);

  std::unique_ptr<segment_memory> memory_;
  int file_fd_;
  int socket_;
  pid_t driver_pid_;
  std::string dir_;
  std::mutex mutex_;  // one action call at a time per process
  bool reachable_ = true;
  call_status last_status_ = call_status::done;
  std::string last_error_;
  std::string last_payload_;
};

}  // namespace pavo2

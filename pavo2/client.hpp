// Calling the resident driver from another process: the register call that stands for its
// software interrupt, and the wait for a change of its Z value or key-on flags.
#pragma once

#include "pavo2/protocol.hpp"
#include "pavo2/registers.hpp"
#include "pavo2/segment.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace pavo2 {

class driver_client {
 public:
  struct open_result {
    std::unique_ptr<driver_client> client;  // null when no driver can be used
    std::string reason;                     // why not
    bool refused = false;                   // the directory or segment breaks the safety rules
    std::uint32_t stale_pid = 0;            // the process of a driver that ended without leaving
  };
  // Finds the driver resident in dir (its segment mapped, its lock held by a live driver).
  static open_result connect(const std::string& dir);

  ~driver_client();
  driver_client(const driver_client&) = delete;
  driver_client& operator=(const driver_client&) = delete;

  // One driver call. Work-area functions are served here, as memory accesses; the others go to
  // the driver process and return once it has acknowledged them. When the driver cannot be
  // reached the registers come back unchanged and `last_error` says why. A descriptor (not -1)
  // goes with the request; the caller keeps its own copy.
  registers call(const registers& in, const std::string& payload = {}, int pass_fd = -1);
  call_status last_status() const { return last_status_; }
  const std::string& last_error() const { return last_error_; }
  // The text that came with the last reply (status lines, or why the driver refused the call).
  const std::string& last_payload() const { return last_payload_; }

  // Sleeps until the change counter differs from `seen` or timeout_ms passes; true on a change.
  bool wait_change(std::uint32_t seen, int timeout_ms) const { return view().wait_change(seen, timeout_ms); }
  std::uint32_t change_count() const { return view().change_count(); }
  segment_view view() const { return segment_->view(); }
  const std::string& dir() const { return dir_; }

 private:
  driver_client(std::unique_ptr<mapped_segment> seg, std::string dir) : segment_(std::move(seg)), dir_(std::move(dir)) {}
  registers serve_work_area(const registers& in);
  registers send_action(const registers& in, const std::string& payload, int pass_fd);

  std::unique_ptr<mapped_segment> segment_;
  std::string dir_;
  std::mutex mutex_;  // one action call at a time per process
  int socket_ = -1;
  call_status last_status_ = call_status::done;
  std::string last_error_;
  std::string last_payload_;
};

}  // namespace pavo2

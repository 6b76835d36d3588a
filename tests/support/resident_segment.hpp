// A stand-in for the resident driver in tests: the driver's segment, made with the driver's own
// code in a private directory, its file locked for as long as the object lives, and a thread that
// answers its control socket as the driver does for what callers ask when they connect (function
// 30h, the segment's memory) and acknowledges every other call. Programs started with PAVO2_DIR
// set to dir() find it resident; a test sets its Z value directly.
#pragma once

#include "pavo2/segment.hpp"
#include "support/files.hpp"

#include <memory>
#include <string>
#include <thread>

namespace tav::testing {

class resident_segment {
 public:
  resident_segment();
  ~resident_segment();
  resident_segment(const resident_segment&) = delete;
  resident_segment& operator=(const resident_segment&) = delete;

  const std::string& dir() const { return dir_; }
  pavo2::segment_view view() const { return segment_->view(); }
  void set_z(std::uint8_t z) { view().set_z(z); }
  // Lets go of the lock and stops answering, leaving the files behind, as a driver killed with
  // SIGKILL does.
  void go_stale();

 private:
  void serve();
  void stop_serving();

  temp_dir root_;
  std::string dir_;
  std::unique_ptr<pavo2::driver_segment> segment_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread server_;
};

}  // namespace tav::testing

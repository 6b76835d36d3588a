// A stand-in for the resident driver in tests: the driver's segment, made with the driver's own
// layout code in a private directory, its lock held for as long as the object lives. Programs
// started with PAVO2_DIR set to dir() find it resident; a test sets its Z value directly.
#pragma once

#include "pavo2/segment.hpp"
#include "support/files.hpp"

#include <memory>
#include <string>

namespace tav::testing {

class resident_segment {
 public:
  resident_segment();
  const std::string& dir() const { return dir_; }
  pavo2::segment_view view() const { return segment_->view(); }
  void set_z(std::uint8_t z) { view().set_z(z); }
  // Lets go of the lock and leaves the file behind, as a driver killed with SIGKILL does.
  void go_stale();

 private:
  temp_dir root_;
  std::string dir_;
  std::unique_ptr<pavo2::mapped_segment> segment_;
};

}  // namespace tav::testing

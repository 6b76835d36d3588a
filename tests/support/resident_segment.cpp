#include "support/resident_segment.hpp"

#include <stdexcept>

namespace tav::testing {

resident_segment::resident_segment() : dir_(root_.path() + "/pavo2") {
  std::string error;
  segment_ = pavo2::mapped_segment::create_resident(dir_, error);
  if (!segment_) throw std::runtime_error("cannot make a driver segment: " + error);
}

void resident_segment::go_stale() { segment_.reset(); }

}  // namespace tav::testing

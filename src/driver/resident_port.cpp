// The driver port of this machine: the resident driver's segment mapped into this process. The
// functions that only read or write the work area are served right here, as memory accesses.
#include "driver/driver.hpp"
#include "pavo2/segment.hpp"

namespace tav::driver {

namespace {

class resident_port final : public driver_port {
 public:
  explicit resident_port(std::unique_ptr<pavo2::mapped_segment> seg) : seg_(std::move(seg)) {}

  bool read_vector_segment(std::uint16_t offset, std::span<std::uint8_t> out) override {
    const auto v = seg_->view();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.load(static_cast<std::uint16_t>(offset + i));
    return true;
  }

  registers call(const registers& in) override {
    auto v = seg_->view();
    registers out = in;
    switch (in.ah) {
      case fn::get_z:
        out.al = v.z();
        break;
      case fn::get_work_base:
        out.si = pavo2::work_base;
        break;
      case fn::peek:
        out.al = v.load(in.si);
        break;
      case fn::poke:
        v.store(in.si, in.al);
        if (in.si == pavo2::work_base + pavo2::work::z_value) v.note_change();
        break;
      case fn::get_channel_groups:
        out.al = v.load(pavo2::work_base + pavo2::work::group_al);
        out.ah = v.load(pavo2::work_base + pavo2::work::group_ah);
        out.bl = v.load(pavo2::work_base + pavo2::work::group_bl);
        out.bh = v.load(pavo2::work_base + pavo2::work::group_bh);
        break;
      default:
        // Functions that make the driver act (start, fade, stop, loading) go to the driver
        // process itself; that channel is not built yet, so they do nothing for now.
        break;
    }
    return out;
  }

 private:
  std::unique_ptr<pavo2::mapped_segment> seg_;
};

}  // namespace

connection connect_resident_driver() {
  auto opened = pavo2::mapped_segment::open_resident(pavo2::driver_directory());
  connection c;
  c.reason = std::move(opened.reason);
  c.refused = opened.refused;
  if (opened.segment) c.port = std::make_unique<resident_port>(std::move(opened.segment));
  return c;
}

}  // namespace tav::driver

// The driver port of this machine: the resident driver reached through its shared segment (for
// the work-area functions, served here as memory accesses) and its control socket (for the rest).
#include "driver/driver.hpp"
#include "pavo2/client.hpp"

namespace tav::driver {

namespace {

class resident_port final : public driver_port {
 public:
  explicit resident_port(std::unique_ptr<pavo2::driver_client> client) : client_(std::move(client)) {}

  bool read_vector_segment(std::uint16_t offset, std::span<std::uint8_t> out) override {
    const auto v = client_->view();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.load(static_cast<std::uint16_t>(offset + i));
    return true;
  }

  registers call(const registers& in) override { return client_->call(in); }
  std::uint32_t change_count() override { return client_->change_count(); }
  bool wait_change(std::uint32_t seen, int timeout_ms) override { return client_->wait_change(seen, timeout_ms); }
  void wake_waiters() override { client_->view().wake_waiters(); }

 private:
  std::unique_ptr<pavo2::driver_client> client_;
};

}  // namespace

connection connect_resident_driver() {
  auto opened = pavo2::driver_client::connect(pavo2::driver_directory());
  connection c;
  c.reason = std::move(opened.reason);
  c.refused = opened.refused;
  if (opened.client) c.port = std::make_unique<resident_port>(std::move(opened.client));
  return c;
}

}  // namespace tav::driver

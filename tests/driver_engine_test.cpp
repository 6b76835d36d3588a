// The driver's engine in-process: request packets in, replies out, as the event loop (and a
// fuzzer) hands them over; no socket, no sound device.
#include "pavo2/driver/engine.hpp"
#include "pavo2/driver/log.hpp"
#include "pavo2/protocol.hpp"
#include "pavo2/segment.hpp"
#include "support/case_name.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace tav::testing {
namespace {

using tav::testing::PrintTo;
namespace fn = pavo2::fn;

struct engine_fixture {
  engine_fixture() {
    std::string error;
    memory = pavo2::segment_memory::create(error);
    if (!memory) throw std::runtime_error(error);
    pavo2::engine_options o;
    o.audio = false;
    o.fade_ms = 100;
    e = std::make_unique<pavo2::engine>(memory->view(), memory->fd(), o, log);
  }
  std::optional<pavo2::engine::answer> send(const pavo2::request& req, std::size_t size = sizeof(pavo2::request)) {
    return e->handle(1, &req, size, -1);
  }
  pavo2::segment_view view() const { return memory->view(); }

  std::unique_ptr<pavo2::segment_memory> memory;
  pavo2::driver_log log;
  std::unique_ptr<pavo2::engine> e;
};

pavo2::request request_of(std::uint8_t ah, std::uint8_t al = 0, std::uint16_t si = 0) {
  pavo2::request r;
  r.regs.ah = ah;
  r.regs.al = al;
  r.regs.si = si;
  return r;
}

struct packet_case {
  const char* name;
  std::function<pavo2::request()> make;
  std::size_t size;  // bytes handed over; 0 for the whole packet
  pavo2::call_status status;
};

class DriverEnginePackets : public ::testing::TestWithParam<packet_case> {};

// Every packet gets one reply, whatever its bytes; only a well-formed request of a known function
// is done.
TEST_P(DriverEnginePackets, EachIsAnsweredWithItsStatus) {
  engine_fixture f;
  const packet_case& c = GetParam();
  const pavo2::request req = c.make();
  const auto a = f.send(req, c.size == 0 ? sizeof req : c.size);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->rep.magic, pavo2::protocol_magic);
  EXPECT_EQ(a->rep.status, c.status);
  EXPECT_LE(a->rep.payload_size, pavo2::payload_capacity);
}

INSTANTIATE_TEST_SUITE_P(
    DriverEngine, DriverEnginePackets,
    ::testing::Values(packet_case{"one_byte", [] { return request_of(fn::start); }, 1, pavo2::call_status::bad_request},
                      packet_case{"half_a_request", [] { return request_of(fn::start); }, sizeof(pavo2::request) / 2,
                                  pavo2::call_status::bad_request},
                      packet_case{"wrong_magic",
                                  [] {
                                    auto r = request_of(fn::start);
                                    r.magic = 0x12345678;
                                    return r;
                                  },
                                  0, pavo2::call_status::bad_request},
                      packet_case{"payload_size_past_the_packet",
                                  [] {
                                    auto r = request_of(fn::load_song);
                                    r.payload_size = 0xFFFF;
                                    return r;
                                  },
                                  0, pavo2::call_status::bad_request},
                      packet_case{"unknown_function", [] { return request_of(0x33); }, 0,
                                  pavo2::call_status::unknown_function},
                      packet_case{"keyon_of_channel_12", [] { return request_of(fn::keyon, 12, 1); }, 0,
                                  pavo2::call_status::bad_request},
                      packet_case{"song_without_its_text", [] { return request_of(fn::load_song); }, 0,
                                  pavo2::call_status::refused},
                      packet_case{"sounds_without_their_bank", [] { return request_of(fn::load_pcm); }, 0,
                                  pavo2::call_status::refused},
                      packet_case{"start", [] { return request_of(fn::start); }, 0, pavo2::call_status::done},
                      packet_case{"song_info", [] { return request_of(fn::song_info); }, 0, pavo2::call_status::done}),
    case_name());

TEST(DriverEngine, HandsOverTheSegmentsMemory) {
  engine_fixture f;
  const auto a = f.send(request_of(fn::get_segment));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->rep.status, pavo2::call_status::done);
  EXPECT_EQ(a->pass_fd, f.memory->fd());
}

TEST(DriverEngine, ActionsChangeTheSegment) {
  engine_fixture f;
  f.send(request_of(fn::start));
  EXPECT_EQ(f.view().state(), pavo2::play_state::playing);
  f.send(request_of(fn::stop));
  EXPECT_EQ(f.view().state(), pavo2::play_state::stopped);
  EXPECT_FALSE(f.e->leaving());
  f.send(request_of(fn::shut_down));
  EXPECT_TRUE(f.e->leaving());
}

// A run of key-ons all at once is answered at once; one spread over time is answered when its
// last key-on is made, and its caller may send nothing else meanwhile.
TEST(DriverEngine, RunsOfKeyonsAreAnsweredAfterTheLast) {
  engine_fixture f;
  auto at_once = request_of(fn::keyon, 3, 5);
  const auto now = f.send(at_once);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->rep.status, pavo2::call_status::done);
  EXPECT_EQ(f.view().keyon_count(3), 5u);

  auto spread = request_of(fn::keyon, 4, 3);
  spread.regs.bl = 10;  // 10 ms apart
  EXPECT_FALSE(f.send(spread).has_value());
  const auto busy = f.send(request_of(fn::start));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->rep.status, pavo2::call_status::bad_request);
  std::vector<std::pair<int, pavo2::engine::answer>> finished;
  for (int i = 0; i < 200 && finished.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.e->run_on();
    finished = f.e->take_finished();
  }
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].first, 1);
  EXPECT_EQ(finished[0].second.rep.status, pavo2::call_status::done);
  EXPECT_EQ(f.view().keyon_count(4), 3u);
}

}  // namespace
}  // namespace tav::testing

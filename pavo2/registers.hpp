// The registers of one driver call: what the software interrupt took and gave back.
#pragma once

#include <cstdint>

namespace pavo2 {

struct registers {
  std::uint8_t ah = 0, al = 0, bh = 0, bl = 0;
  std::uint16_t si = 0;
};

// Function numbers (AH).
namespace fn {
// Served inside the caller, straight from the segment.
inline constexpr std::uint8_t get_z = 5, get_work_base = 10, peek = 11, poke = 12, get_channel_groups = 17;
// Handed to the driver process and acknowledged.
inline constexpr std::uint8_t start = 0, fade_out = 2, stop = 3, fade_in = 15;
// The driver's own functions, 20h-2Fh for songs and PCM.
inline constexpr std::uint8_t load_song = 0x20;  // the song's text in the passed descriptor, its name as payload
inline constexpr std::uint8_t song_info = 0x21;  // the reply's payload: the loaded song's status lines
inline constexpr std::uint8_t load_pcm = 0x22;   // the sounds in the passed descriptor (pavo2/pcm/bank_transport.hpp), no payload
inline constexpr std::uint8_t get_segment = 0x30;  // the reply carries the segment's memory (a sealed memory file)
inline constexpr std::uint8_t keyon = 0x40;      // AL channel 1-11, SI count, BH:BL milliseconds apart
inline constexpr std::uint8_t shut_down = 0x7F; // the driver leaves memory
}  // namespace fn

// True for the functions that the caller serves itself.
constexpr bool is_work_area_function(std::uint8_t ah) {
  return ah == fn::get_z || ah == fn::get_work_base || ah == fn::peek || ah == fn::poke ||
         ah == fn::get_channel_groups;
}

}  // namespace pavo2

// The files in examples/ and its folders: every song compiles; the demo's song uses every kind of
// channel and marks its sections in order, with the melody's notes that the demo scenario's text
// counts on; every scenario compiles, its jumps find their own labels and its songs are found
// from its folder; and the guide's last step, run against its song on a virtual clock, waits only
// for Z marks the song sets and gives each counted note exactly one piece of text.
#include "compiler/compiler.hpp"
#include "compiler/statements.hpp"
#include "interp/interpreter.hpp"
#include "pavo2/sequencer/playback.hpp"
#include "pavo2/song/compiler.hpp"
#include "platform/dos_files.hpp"
#include "platform/exit.hpp"
#include "platform/vram_screen.hpp"
#include "status/panel.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tav::testing {
namespace {

namespace fs = std::filesystem;
namespace song = pavo2::song;

const fs::path examples_dir = fs::path(TAV_SOURCE_DIR) / "examples";

// The files under examples/ with the extension, as paths relative to it, in order.
std::vector<std::string> example_files(const std::string& extension) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(examples_dir))
    if (entry.is_regular_file() && entry.path().extension() == extension)
      names.push_back(fs::relative(entry.path(), examples_dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

song::compile_result compile_song_file(const fs::path& path) {
  return song::compile_song(read_file(path.string()), path.filename().string());
}

TEST(ExampleSongs, EveryOneCompilesWithoutErrors) {
  const std::vector<std::string> names = example_files(".pvd");
  for (const char* expected : {"demo.pvd", "guide/guide.pvd"})
    ASSERT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " not found in " << examples_dir;
  for (const auto& name : names) {
    const auto r = compile_song_file(examples_dir / name);
    EXPECT_TRUE(r.song && r.errors.empty()) << name << ":\n" << song::format_errors(r);
  }
}

class DemoSong : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto r = compile_song_file(examples_dir / "demo.pvd");
    ASSERT_TRUE(r.song) << song::format_errors(r);
    s = r.song;
  }
  std::shared_ptr<const song::compiled_song> s;
};

// The status panel shows eleven meters: each channel of each kind plays, and the song ends by
// itself, so that the demo's last section is its last chord.
TEST_F(DemoSong, EveryChannelPlaysAndTheSongEnds) {
  for (int i = 0; i < song::part_count; ++i) {
    const auto& events = s->parts[static_cast<std::size_t>(i)].events;
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const song::event& e) { return song::is_key_on(e.kind); }))
        << "part " << song::part_letter(i) << " makes no key-on";
  }
  EXPECT_FALSE(s->loops());
}

// The sections' Z marks come one after another, 1 to 6, the first at the start; between them,
// part A (channel 1) plays as many notes as demo.tav shows words for.
TEST_F(DemoSong, SectionsAreMarkedInOrderWithTheMelodysNotes) {
  std::vector<std::pair<std::uint32_t, int>> marks;  // tick, Z value
  for (const auto& p : s->parts)
    for (const auto& e : p.events) {
      EXPECT_NE(e.kind, song::event_kind::z_add) << "the sections set their Z values outright";
      if (e.kind == song::event_kind::z_set) marks.emplace_back(e.tick, e.a);
    }
  std::sort(marks.begin(), marks.end());
  ASSERT_EQ(marks.size(), 6u);
  EXPECT_EQ(marks.front().first, 0u);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(marks[i].second, static_cast<int>(i) + 1) << "mark " << i << " at tick " << marks[i].first;
    if (i > 0) {
      EXPECT_GT(marks[i].first, marks[i - 1].first);
    }
  }

  // Key-ons of channel 1 in each section: the intro's pick-up, the theme's 57 syllables, the
  // bridge's 20 stars, the theme again, the ending's 16 notes, the last chord.
  const std::vector<int> expected_notes = {3, 57, 20, 57, 16, 1};
  std::vector<int> notes(marks.size(), 0);
  for (const auto& e : s->parts[0].events) {
    if (!song::is_key_on(e.kind)) continue;
    std::size_t section = 0;
    while (section + 1 < marks.size() && marks[section + 1].first <= e.tick) ++section;
    ++notes[section];
  }
  EXPECT_EQ(notes, expected_notes);
}

// --- The scenarios -----------------------------------------------------------------------------

// One statement of compiled code: its opcode, its numbers and its string (empty when it has none).
struct statement {
  compiler::opcode op;
  std::vector<std::uint16_t> numbers;
  std::string text;
};

struct compiled_file {
  recording_output out;
  fake_clock clock;
  fake_keyboard keyboard;
  console::console con{keyboard, clock};
  compiler::compile_context ctx{out, con, "pvp", "pload"};
  compiler::compiled_scenario scenario;
  bool stopped = false;

  explicit compiled_file(const fs::path& path) {
    const std::string bytes = read_file(path.string());
    platform::text_stream file(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    stopped = compiler::compile_statements(ctx, file, 0, scenario);
  }

  std::vector<statement> statements() const {
    std::vector<statement> list;
    const auto& code = scenario.code_words;
    for (std::size_t pc = 0; pc < code.size();) {
      statement s{static_cast<compiler::opcode>(code[pc++]), {}, {}};
      const compiler::operand_layout layout = compiler::layout_of(compiler::info(s.op).shape);
      for (std::uint8_t k = 0; k < layout.count && pc < code.size(); ++k, ++pc) {
        if (layout.kinds[k] == compiler::operand::string)
          s.text = scenario.string_table.at(code[pc]);
        else
          s.numbers.push_back(code[pc]);
      }
      list.push_back(std::move(s));
    }
    return list;
  }
};

bool names_a_song(compiler::opcode op) { return op == compiler::opcode::pvp || op == compiler::opcode::dollar_pvp; }

// A gtest name of a path below examples/: guide/step1.tav becomes guide_step1.
std::string case_name_of(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).replace_extension().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class ExampleScenario : public ::testing::TestWithParam<std::string> {
 protected:
  fs::path path() const { return examples_dir / GetParam(); }
};

// A jump goes to the first label whose name occurs in its operand: each must find the label of
// its own name (a missing label, or one whose name is part of another's, sends the run astray).
TEST_P(ExampleScenario, CompilesAndEveryJumpFindsItsOwnLabel) {
  const compiled_file f(path());
  ASSERT_FALSE(f.stopped) << f.out.text;
  EXPECT_EQ(f.out.text.find("Error in"), std::string::npos) << f.out.text;
  for (const auto& s : f.statements()) {
    using enum compiler::opcode;
    if (s.op != goto_ && s.op != gosub && s.op != z_goto && s.op != z_gosub) continue;
    const auto& labels = f.scenario.label_table;
    const auto found = std::find_if(labels.begin(), labels.end(),
                                    [&](const auto& l) { return s.text.find(l.label_name) != std::string::npos; });
    ASSERT_NE(found, labels.end()) << "no label for \"" << s.text << "\"";
    EXPECT_EQ(found->label_name, s.text) << "\"" << s.text << "\" would jump to \"" << found->label_name << "\"";
  }
}

// A scenario is run from its own folder (cd examples && ../build/pavo2 run -- tav98 demo), where
// the song player must find each song that the scenario names.
TEST_P(ExampleScenario, ItsSongsAreFoundFromItsFolder) {
  const compiled_file f(path());
  process_options o;
  o.cwd = path().parent_path().string();
  for (const auto& s : f.statements()) {
    if (!names_a_song(s.op)) continue;
    const auto r = run_process({pvp_binary(), "--check", s.text}, o);
    EXPECT_EQ(r.exit_code, 0) << "pvp --check " << s.text << " in " << o.cwd << ":\n" << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleScenario, ::testing::ValuesIn(example_files(".tav")), case_name_of);

TEST(ExampleScenarios, TheDemoAndTheGuidesStepsAreAmongThem) {
  const std::vector<std::string> names = example_files(".tav");
  for (const char* expected : {"demo.tav", "guide/step1.tav", "guide/step2.tav", "guide/step3.tav", "guide/step4.tav"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

// --- The guide's last step against its song ----------------------------------------------------

const fs::path guide_dir = examples_dir / "guide";
const fs::path guide_final_step = guide_dir / "step4.tav";

// The song a scenario loads with pvp, played as the driver plays it (start, stop and the fades
// included) on a clock that moves only while the program sleeps. Its key-ons flip the flags of a
// driver in memory and its Z marks set the Z value, as the resident driver publishes them.
//
// The driver publishes a key-on and a Z mark of the same moment one after the other, and the
// program may poll between the two. `z_marks_first` chooses which kind comes first; the other
// kind is held back until the program's next sleep, so that it polls at least once in between.
class song_on_a_clock {
 public:
  song_on_a_clock(fake_driver_port& port, fs::path folder, bool z_marks_first)
      : port_(port), folder_(std::move(folder)), z_marks_first_(z_marks_first) {}

  // The command lines that the scenario runs: pvp loads and starts its song, others do nothing.
  void run(const std::string& command_line) {
    take_calls();  // the functions called before it
    if (!command_line.starts_with("pvp ")) return;
    std::string name = command_line.substr(4);
    if (name.find('.') == std::string::npos) name += ".PVD";
    const auto path = platform::find_dos_path((folder_ / name).string());
    ASSERT_TRUE(path) << "pvp finds no song " << name << " in " << folder_;
    const auto r = compile_song_file(*path);
    ASSERT_TRUE(r.song) << song::format_errors(r);
    song_ = r.song;
    playback_.load(song_, now_);
    playback_.start(now_);
  }

  // The program slept: the music moves on by that time, after the driver functions it called.
  void sleep(std::uint32_t ms) {
    take_calls();
    for (const auto& e : held_) publish(e);
    held_.clear();
    now_ += std::uint64_t{ms} * pavo2::seq::sample_rate / 1000;
    playback_.run_to(now_, [this](std::uint64_t, const pavo2::seq::timed_event& e) {
      const bool is_z = e.ev.kind == song::event_kind::z_set || e.ev.kind == song::event_kind::z_add;
      if (!is_z && !song::is_key_on(e.ev.kind)) return;
      if (is_z == z_marks_first_)
        publish(e);
      else
        held_.push_back(e);
    });
  }

  const song::compiled_song* song() const { return song_.get(); }
  // Key-ons published so far, by channel number.
  int key_ons(int channel) const { return key_ons_[static_cast<std::size_t>(channel)]; }

 private:
  void take_calls() {
    for (; calls_seen_ < port_.calls.size(); ++calls_seen_) {
      switch (port_.calls[calls_seen_].ah) {
        case driver::fn::start: playback_.start(now_); break;
        case driver::fn::fade_out: playback_.fade_out(now_); break;
        case driver::fn::stop: playback_.stop(now_); break;
        case driver::fn::fade_in: playback_.fade_in(now_); break;
        default: break;
      }
    }
  }

  void publish(const pavo2::seq::timed_event& e) {
    auto v = port_.view();
    if (e.ev.kind == song::event_kind::z_set) {
      v.set_z(e.ev.a);
    } else if (e.ev.kind == song::event_kind::z_add) {
      v.set_z(static_cast<std::uint8_t>((v.z() + e.ev.b) & 0xFF));
    } else {
      const int channel = song::channel_of_part(e.part);
      v.flip_keyon(channel);
      ++key_ons_[static_cast<std::size_t>(channel)];
    }
  }

  fake_driver_port& port_;
  fs::path folder_;
  bool z_marks_first_;
  std::shared_ptr<const song::compiled_song> song_;
  pavo2::playback playback_{2 * pavo2::seq::sample_rate};  // the driver's fade of two seconds
  std::uint64_t now_ = 0;
  std::size_t calls_seen_ = 0;
  std::vector<pavo2::seq::timed_event> held_;
  std::array<int, 12> key_ons_{};
};

// The Z values a song gives the driver, in the order of its marks, from a Z value of 0.
std::set<int> z_values_of(const song::compiled_song& s) {
  std::vector<std::pair<std::uint32_t, const song::event*>> marks;
  for (const auto& p : s.parts)
    for (const auto& e : p.events)
      if (e.kind == song::event_kind::z_set || e.kind == song::event_kind::z_add) marks.emplace_back(e.tick, &e);
  std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<int> values;
  int z = 0;
  for (const auto& [tick, e] : marks) {
    z = e->kind == song::event_kind::z_set ? e->a : (z + e->b) & 0xFF;
    values.insert(z);
  }
  return values;
}

// The scenario compiled and run in-process over a VRAM, with the status panel counting key-ons
// on every poll, against its song on the virtual clock.
struct guide_run {
  compiled_file compiled{guide_final_step};
  recording_output out;
  fake_clock clock;
  fake_keyboard keyboard;
  fake_driver_port port;
  recording_shell shell;
  platform::vram_screen screen;
  console::console con{screen, keyboard, clock};
  driver::driver_link link;
  interp::sync_state sync;
  std::string name = "STEP4.TAV";
  status::panel panel{{}, con, link, sync, name};
  interp::machine m{compiled.scenario, con, link, shell, out, sync, {}, 0, [] {}, {}};
  song_on_a_clock music;
  int taken = 0;    // counts taken by the scenario's statements (t_print takes one)
  int counted = 0;  // key-ons that the panel counted into t_counter
  std::uint8_t last_count = 0;

  explicit guide_run(bool z_marks_first) : music(port, guide_dir, z_marks_first) {
    link.port = &port;
    EXPECT_TRUE(driver::probe_driver(link));
    clock.on_sleep = [this] { music.sleep(clock.sleeps.back()); };
    // Far more sleeps than the song has passes: a scenario that waits for what never comes fails.
    clock.max_sleeps = 20000;
    shell.on_run = [this](const std::string& line) { music.run(line); };
    con.on_poll = [this] {
      note_taken();
      const std::uint8_t before = sync.t_counter;
      status::draw_status_panel(panel);
      if (sync.t_counter != before) ++counted;
      last_count = sync.t_counter;
    };
  }

  void note_taken() {
    if (sync.t_counter < last_count) taken += last_count - sync.t_counter;
    last_count = sync.t_counter;
  }

  // The exit code, or none when the run returned without one or waited for ever.
  std::optional<int> run() {
    std::optional<int> code;
    try {
      interp::run_scenario(m);
    } catch (const platform::program_exit& e) {
      code = e.code;
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what() << ": at code position " << m.state.pc << ", Z " << int{port.view().z()}
                    << ", t_counter " << int{sync.t_counter} << ", after " << clock.sleeps.size() << " sleeps";
    }
    note_taken();
    return code;
  }
};

TEST(GuideFinalStep, WaitsOnlyForZMarksItsSongSets) {
  const compiled_file f(guide_final_step);
  ASSERT_FALSE(f.stopped) << f.out.text;
  std::vector<std::string> songs;
  for (const auto& s : f.statements())
    if (names_a_song(s.op)) songs.push_back(s.text);
  ASSERT_EQ(songs, std::vector<std::string>{"guide"});
  const auto r = compile_song_file(guide_dir / "guide.pvd");
  ASSERT_TRUE(r.song) << song::format_errors(r);
  const std::set<int> values = z_values_of(*r.song);

  int waits = 0;
  for (const auto& s : f.statements()) {
    using enum compiler::opcode;
    // Each compares with the Z value as equal (no z_mode), by the low byte of its number.
    EXPECT_NE(s.op, z_mode) << "the Z values below are compared for equality";
    if (s.op != wait && s.op != z_goto && s.op != z_gosub) continue;
    ++waits;
    const int value = s.numbers.at(0) & 0xFF;
    EXPECT_TRUE(values.contains(value)) << compiler::info(s.op).keyword << " " << value << " waits for a Z value the song never sets";
  }
  EXPECT_GT(waits, 0);
}

// Each note of the counted channel is one piece of text: none is left over, none is waited for
// in vain, whichever of a note and a Z mark of the same moment the program sees first; and the
// scenario comes to its end (exit code 0) with its song.
TEST(GuideFinalStep, GivesEveryCountedNoteOnePieceOfTextAndEnds) {
  for (const bool z_marks_first : {true, false}) {
    SCOPED_TRACE(z_marks_first ? "Z marks published before key-ons" : "key-ons published before Z marks");
    guide_run g(z_marks_first);
    const std::vector<statement> statements = g.compiled.statements();
    const auto t_modes = std::count_if(statements.begin(), statements.end(),
                                       [](const statement& s) { return s.op == compiler::opcode::t_mode; });
    ASSERT_EQ(t_modes, 1) << "one channel is counted throughout";
    for (const auto& s : statements)
      ASSERT_NE(s.op, compiler::opcode::t_check) << "every count is taken by a t_print";

    EXPECT_EQ(g.run(), 0) << g.out.text;
    ASSERT_NE(g.music.song(), nullptr) << "the scenario loaded no song";
    const int channel = g.sync.t_channel;
    int notes = 0;
    for (const auto& e : g.music.song()->parts.at(static_cast<std::size_t>(channel - 1)).events)
      notes += song::is_key_on(e.kind) ? 1 : 0;
    EXPECT_EQ(g.music.key_ons(channel), notes) << "the scenario ended before its song's last note";
    EXPECT_EQ(g.counted, notes) << "notes went uncounted";
    EXPECT_EQ(g.taken, notes) << "pieces of text for " << notes << " notes";
    EXPECT_EQ(g.sync.t_counter, 0);
  }
}

}  // namespace
}  // namespace tav::testing

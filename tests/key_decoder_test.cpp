// The keyboard decoder: terminal bytes with their times in, ESC/SHIFT held and key waiting out.
#include "platform/key_decoder.hpp"
#include "support/case_name.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tav::platform {
namespace {

using ::tav::testing::PrintTo;  // cases print as their names

using clk = key_decoder::clock;
constexpr auto plain = key_protocol::plain;
constexpr auto mok = key_protocol::modify_other_keys;
constexpr auto kitty = key_protocol::kitty;

clk::time_point at(int ms) { return clk::time_point{} + std::chrono::milliseconds(ms); }

struct read {
  int ms;
  std::string_view bytes;
};

struct sensed {
  bool esc, shift, waiting;
  friend bool operator==(const sensed&, const sensed&) = default;
};

std::ostream& operator<<(std::ostream& os, const sensed& s) {
  return os << "{esc " << s.esc << ", shift " << s.shift << ", waiting " << s.waiting << "}";
}

sensed sense(key_decoder& d, int ms) {
  d.tick(at(ms));
  return {d.esc_held(at(ms)), d.shift_held(at(ms)), d.key_waiting()};
}

struct state_case {
  const char* name;
  key_protocol protocol;
  std::vector<read> reads;
  int sensed_at;  // ms
  sensed expect;
};

class KeyStates : public ::testing::TestWithParam<state_case> {};

TEST_P(KeyStates, SensedAfterTheReads) {
  const state_case& c = GetParam();
  key_decoder d(c.protocol);
  for (const read& r : c.reads) d.feed(r.bytes, at(r.ms));
  EXPECT_EQ(sense(d, c.sensed_at), c.expect);
}

// Times in ms: "within the timeout" is 10, "after it" 60.
INSTANTIATE_TEST_SUITE_P(KeyLegacy, KeyStates, ::testing::Values(
    state_case{"LoneEscAfterTimeout", plain, {{0, "\x1b"}}, 60, {true, false, true}},
    state_case{"LoneEscNotYetDecided", plain, {{0, "\x1b"}}, 10, {false, false, false}},
    state_case{"EscThenArrowWithinTimeout", plain, {{0, "\x1b"}, {10, "[A"}}, 60, {false, false, true}},
    state_case{"EscThenKeyAfterTimeout", plain, {{0, "\x1b"}, {60, "x"}}, 70, {true, false, true}},
    state_case{"AltKey", plain, {{0, "\x1bx"}}, 60, {false, false, true}},
    state_case{"Ss3FunctionKey", mok, {{0, "\x1bOP"}}, 60, {false, false, true}},
    state_case{"ShiftedFunctionKeyIsNoShift", mok, {{0, "\x1b[15;2~"}}, 60, {false, false, true}},
    state_case{"ShiftedLetterIsNoShift", mok, {{0, "\x1b[27;2;97~"}}, 10, {false, false, true}},
    state_case{"SequenceCutShortIsNoEsc", plain, {{0, "\x1b[1;"}}, 60, {false, false, true}},
    state_case{"EscHeldForHalfASecond", plain, {{0, "\x1b"}}, 450, {true, false, true}},
    state_case{"EscTapLapses", plain, {{0, "\x1b"}}, 560, {false, false, true}},
    state_case{"RepeatsKeepEscHeld", plain, {{0, "\x1b"}, {400, "\x1b"}, {800, "\x1b"}}, 1250,
               {true, false, true}},
    state_case{"LapsesAfterLastRepeat", plain, {{0, "\x1b"}, {400, "\x1b"}, {800, "\x1b"}}, 1360,
               {false, false, true}},
    state_case{"PiledUpRepeats", plain, {{0, "\x1b\x1b\x1b"}}, 60, {true, false, true}},
    state_case{"FastRepeatsHeldBeforeTheyStop", plain,
               {{0, "\x1b"}, {30, "\x1b"}, {60, "\x1b"}, {90, "\x1b"}}, 100, {true, false, true}},
    state_case{"EscBeforeASequenceIsEsc", plain, {{0, "\x1b\x1b[A"}}, 60, {true, false, true}},
    state_case{"EscBeforeALateAnswerIsEsc", plain, {{0, "\x1b\x1b[?62;22c"}}, 10, {true, false, true}},
    state_case{"EscThenLateAnswerInTheNextRead", plain, {{0, "\x1b"}, {10, "\x1b[?0u\x1b[?62c"}}, 20,
               {true, false, true}},
    state_case{"LateAnswerAloneIsNoKey", plain, {{0, "\x1b[?62;22c"}}, 60, {false, false, false}},
    state_case{"ShiftEscCsiU", plain, {{0, "\x1b[27;2u"}}, 10, {true, true, true}},
    state_case{"ShiftEscModifyOtherKeys", mok, {{0, "\x1b[27;2;27~"}}, 10, {true, true, true}},
    state_case{"CtrlEscIsNoShift", mok, {{0, "\x1b[27;5;27~"}}, 10, {true, false, true}},
    state_case{"ShiftEscLapses", mok, {{0, "\x1b[27;2;27~"}}, 560, {false, false, true}},
    state_case{"ShiftOnlyForItsOwnEsc", plain, {{0, "\x1b[27;2u"}, {300, "\x1b"}}, 560,
               {true, false, true}},
    state_case{"ReleaseNeverCounts", plain, {{0, "\x1b[27;1:3u"}}, 10, {false, false, false}},
    state_case{"Byte", plain, {{0, "a"}}, 0, {false, false, true}},
    state_case{"ControlByte", plain, {{0, "\x03"}}, 0, {false, false, true}}),
    testing::case_name{});

INSTANTIATE_TEST_SUITE_P(KeyKitty, KeyStates, ::testing::Values(
    state_case{"EscHeldUntilRelease", kitty, {{0, "\x1b[27u"}}, 5000, {true, false, true}},
    state_case{"EscReleased", kitty, {{0, "\x1b[27u"}, {30, "\x1b[27;1:3u"}}, 40, {false, false, true}},
    state_case{"EscRepeat", kitty, {{0, "\x1b[27;1:2u"}}, 10, {true, false, true}},
    state_case{"ShiftEsc", kitty, {{0, "\x1b[27;2u"}}, 5000, {true, true, true}},
    state_case{"ReleaseIsNoKey", kitty, {{0, "\x1b[97;1:3u\x1b[1;1:3A\x1b[3;1:3~"}}, 10,
               {false, false, false}},
    state_case{"FunctionalKeyPress", kitty, {{0, "\x1b[1;1:1A"}}, 10, {false, false, true}},
    state_case{"ShiftKeyHeld", kitty, {{0, "\x1b[57441;2u"}}, 5000, {false, true, false}},
    state_case{"ShiftKeyReleased", kitty, {{0, "\x1b[57441;2u"}, {100, "\x1b[57441;1:3u"}}, 200,
               {false, false, false}},
    state_case{"OtherShiftStillHeld", kitty,
               {{0, "\x1b[57441;2u\x1b[57447;2u"}, {100, "\x1b[57441;1:3u"}}, 200, {false, true, false}},
    state_case{"ShiftAsModifier", kitty, {{0, "\x1b[97;2u"}}, 5000, {false, true, true}},
    state_case{"ShiftAsModifierEndsWithIt", kitty, {{0, "\x1b[97;2u"}, {50, "\x1b[98u"}}, 60,
               {false, false, true}},
    state_case{"ShiftEndsWhenAnEventSaysSo", kitty, {{0, "\x1b[57441;2u"}, {50, "\x1b[98;1:3u"}}, 60,
               {false, false, false}},
    state_case{"OtherModifierKeysAreNoKeys", kitty,
               {{0, "\x1b[57442;5u\x1b[57442;1:3u\x1b[57443;3:2u\x1b[57358;65u"}}, 10,
               {false, false, false}},
    state_case{"LoneEscByteStillAPress", kitty, {{0, "\x1b"}}, 60, {true, false, true}}),
    testing::case_name{});

// The signal keys of a terminal in its usual modes: ^C, ^\ and ^Z.
constexpr signal_chars usual_signal_chars{0x03, 0x1C, 0x1A};
constexpr signal_keys no_signal{};
constexpr signal_keys interrupt{true, false, false};
constexpr signal_keys quit{false, true, false};
constexpr signal_keys suspend{false, false, true};

std::string raised(const signal_keys& k) {
  std::string s;
  for (const auto& [on, name] : {std::pair{k.interrupt, "INT "}, std::pair{k.quit, "QUIT "}, std::pair{k.suspend, "TSTP "}})
    if (on) s += name;
  return s.empty() ? "none" : s;
}

struct signal_case {
  const char* name;
  key_protocol protocol;
  std::string_view bytes;
  signal_keys expect;
  signal_chars chars = usual_signal_chars;
};

class KeySignals : public ::testing::TestWithParam<signal_case> {};

// A signal key is no key in the buffer, whatever it raises; a key that raises nothing is one
// (unless it is a release).
TEST_P(KeySignals, SequenceRaises) {
  const signal_case& c = GetParam();
  key_decoder d(c.protocol);
  d.set_signal_chars(c.chars);
  d.feed(c.bytes, at(0));
  EXPECT_EQ(raised(d.take_signal_keys()), raised(c.expect));
  EXPECT_EQ(raised(d.take_signal_keys()), "none") << "taken twice";
  const bool release = c.bytes.find(":3u") != std::string_view::npos;
  EXPECT_EQ(sense(d, 10), (sensed{false, false, !c.expect.any() && !release}));
}

INSTANTIATE_TEST_SUITE_P(KeySignals, KeySignals, ::testing::Values(
    signal_case{"KittyCtrlC", kitty, "\x1b[99;5u", interrupt},
    signal_case{"KittyCtrlCRepeat", kitty, "\x1b[99;5:2u", interrupt},
    signal_case{"KittyCtrlCRelease", kitty, "\x1b[99;5:3u", no_signal},
    signal_case{"KittyCtrlShiftC", kitty, "\x1b[99;6u", interrupt},
    signal_case{"KittyCtrlCCapsAndNumLock", kitty, "\x1b[99;197u", interrupt},
    signal_case{"KittyCtrlBackslash", kitty, "\x1b[92;5u", quit},
    signal_case{"KittyCtrlZ", kitty, "\x1b[122;5u", suspend},
    signal_case{"KittyCtrlZRelease", kitty, "\x1b[122;5:3u", no_signal},
    signal_case{"KittyCtrlAltC", kitty, "\x1b[99;7u", no_signal},
    signal_case{"KittyCtrlSuperC", kitty, "\x1b[99;13u", no_signal},
    signal_case{"KittyPlainC", kitty, "\x1b[99u", no_signal},
    signal_case{"KittyCtrlD", kitty, "\x1b[100;5u", no_signal},
    signal_case{"KittyCtrlX", kitty, "\x1b[120;5u", no_signal},
    signal_case{"KittyBackspaceWhenDelInterrupts", kitty, "\x1b[127u", interrupt, {0x7F, 0x1C, 0x1A}},
    signal_case{"KittyCtrlBackspaceWhenDelInterrupts", kitty, "\x1b[127;5u", no_signal, {0x7F, 0x1C, 0x1A}},
    signal_case{"ModifyOtherKeysCtrlC", mok, "\x1b[27;5;99~", interrupt},
    signal_case{"ModifyOtherKeysCtrlShiftC", mok, "\x1b[27;6;67~", interrupt},
    signal_case{"ModifyOtherKeysCtrlBackslash", mok, "\x1b[27;5;92~", quit},
    signal_case{"ModifyOtherKeysCtrlZ", mok, "\x1b[27;5;122~", suspend},
    signal_case{"ModifyOtherKeysCtrlAltC", mok, "\x1b[27;7;99~", no_signal},
    signal_case{"ModifyOtherKeysCtrlV", mok, "\x1b[27;5;118~", no_signal},
    signal_case{"CsiUCtrlC", mok, "\x1b[99;5u", interrupt},
    signal_case{"SeveralInOneRead", kitty, "\x1b[99;5u\x1b[99;5:3u\x1b[122;5u", {true, false, true}},
    signal_case{"ChosenCharacter", kitty, "\x1b[107;5u", interrupt, {0x0B, 0, 0}},
    signal_case{"CtrlCWhenAnotherCharacterInterrupts", kitty, "\x1b[99;5u", no_signal, {0x0B, 0, 0}},
    signal_case{"SignalsOff", kitty, "\x1b[99;5u\x1b[92;5u\x1b[122;5u", no_signal, {0, 0, 0}}),
    testing::case_name{});

// Every observable result after some input, sensed 100 ms after the first byte.
struct outcome {
  sensed s;
  std::optional<int> flags;
  bool attributes;
  std::optional<cursor_report> cursor;
  friend bool operator==(const outcome&, const outcome&) = default;
};

outcome outcome_of(key_decoder& d) {
  return {sense(d, 100), d.kitty_flags(), d.device_attributes_seen(), d.cursor_position()};
}

TEST(KeyQueries, AnswersAreRecordedAndAreNoKeys) {
  key_decoder d(plain);
  EXPECT_EQ(outcome_of(d), (outcome{{false, false, false}, std::nullopt, false, std::nullopt}));
  d.feed("\x1b[?7u\x1b[?62;22;52c\x1b[3;17R", at(0));
  EXPECT_EQ(outcome_of(d), (outcome{{false, false, false}, 7, true, cursor_report{3, 17}}));
}

TEST(KeyQueries, LongDeviceAttributesStillSeen) {
  key_decoder d(plain);
  std::string answer = "\x1b[?65";
  for (int i = 0; i < 40; ++i) answer += ";1";
  d.feed(answer + "c", at(0));
  EXPECT_TRUE(d.device_attributes_seen());
  EXPECT_FALSE(d.key_waiting());
  EXPECT_FALSE(d.kitty_flags());
}

TEST(KeyQueries, ProtocolChosenFromTheAnswers) {
  key_decoder d(plain);
  d.feed("\x1b[?0u\x1b[?62c", at(0));
  ASSERT_EQ(d.kitty_flags(), 0);
  d.set_protocol(kitty);
  d.feed("\x1b[27u", at(10));
  EXPECT_TRUE(d.esc_held(at(5000)));  // a true state: no half-second lapse
}

struct split_case {
  const char* name;
  key_protocol protocol;
  std::string_view bytes;
};

class KeySplitReads : public ::testing::TestWithParam<split_case> {};

// The same bytes read whole, cut at each byte boundary into two reads 5 ms apart, and read one
// byte per ms, give the same result.
TEST_P(KeySplitReads, SameAsOneRead) {
  const split_case& c = GetParam();
  key_decoder whole(c.protocol);
  whole.feed(c.bytes, at(0));
  const outcome expected = outcome_of(whole);
  for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
    key_decoder d(c.protocol);
    d.feed(c.bytes.substr(0, cut), at(0));
    d.feed(c.bytes.substr(cut), at(5));
    EXPECT_EQ(outcome_of(d), expected) << "cut after byte " << cut;
  }
  key_decoder bytewise(c.protocol);
  for (std::size_t i = 0; i < c.bytes.size(); ++i)
    bytewise.feed(c.bytes.substr(i, 1), at(static_cast<int>(i)));
  EXPECT_EQ(outcome_of(bytewise), expected) << "one byte per read";
}

INSTANTIATE_TEST_SUITE_P(KeySequences, KeySplitReads, ::testing::Values(
    split_case{"KittyShiftEsc", kitty, "\x1b[27;2u"},
    split_case{"KittyRelease", kitty, "\x1b[27;1:3u"},
    split_case{"KittyShiftKey", kitty, "\x1b[57447;2u"},
    split_case{"ModifyOtherKeysShiftEsc", mok, "\x1b[27;2;27~"},
    split_case{"CtrlArrow", plain, "\x1b[1;5A"},
    split_case{"Ss3", plain, "\x1bOP"},
    split_case{"EscThenArrow", plain, "\x1b\x1b[A"},
    split_case{"EscThenAnswer", plain, "\x1b\x1b[?62;22c"},
    split_case{"Answers", plain, "\x1b[?15u\x1b[?62;22c\x1b[5;10R"}),
    testing::case_name{});

TEST(KeyReset, EmptiesTheBufferButHeldStatesStay) {
  for (const auto& [protocol, bytes] : {std::pair{kitty, "\x1b[27;2u"}, std::pair{plain, "\x1b[27;2u"},
                                        std::pair{mok, "\x1b[27;2;27~"}}) {
    key_decoder d(protocol);
    d.feed(bytes, at(0));
    ASSERT_TRUE(d.key_waiting());
    d.reset();
    EXPECT_EQ(sense(d, 10), (sensed{true, true, false})) << bytes;
    d.feed("a", at(20));
    EXPECT_TRUE(d.key_waiting());
  }
}

// A key whose first byte came before the reset was pressed before it: its later bytes do not put
// it back in the buffer.
TEST(KeyReset, KeyStraddlingTheResetStaysDiscarded) {
  struct c {
    std::string_view before, after;
    bool esc;
  };
  for (const c& k : {c{"\xe3", "\x81\x82", false}, c{"\xf0\x9f", "\x98\x80", false},
                     c{"\x1b[", "A", false}, c{"\x1b", "", true}}) {
    key_decoder d(plain);
    d.feed(k.before, at(0));
    d.reset();
    d.feed(k.after, at(5));
    EXPECT_EQ(sense(d, 100), (sensed{k.esc, false, false})) << k.before;
    d.feed("b", at(110));
    EXPECT_TRUE(d.key_waiting()) << k.before;
  }
}

TEST(KeyReset, EachCharacterOfTextCounts) {
  key_decoder d(plain);
  d.feed("\xe3\x81\x82", at(0));
  d.reset();
  d.feed("\xe3\x81\x84", at(1));
  EXPECT_TRUE(d.key_waiting());
}

TEST(KeyDeadline, OnlyWhileASequenceIsUnfinished) {
  key_decoder d(plain);
  EXPECT_EQ(d.next_deadline(), std::nullopt);
  d.feed("\x1b", at(0));
  EXPECT_EQ(d.next_deadline(), at(0) + lone_esc_timeout);
  d.tick(at(0) + lone_esc_timeout - std::chrono::milliseconds(1));
  EXPECT_FALSE(d.esc_held(at(0) + lone_esc_timeout));
  d.tick(at(0) + lone_esc_timeout);
  EXPECT_TRUE(d.esc_held(at(0) + lone_esc_timeout));
  EXPECT_EQ(d.next_deadline(), std::nullopt);
}

TEST(KeyGarbage, EndlessParametersAreDropped) {
  key_decoder d(kitty);
  d.feed("\x1b[", at(0));
  const std::string digits(10000, '2');
  for (int i = 0; i < 100; ++i) d.feed(digits, at(0));
  d.feed("7u", at(0));  // too long to be any key: dropped, not taken as one
  EXPECT_EQ(sense(d, 10), (sensed{false, false, false}));
  d.feed("\x1b[27u", at(20));
  EXPECT_EQ(sense(d, 30), (sensed{true, false, true}));
}

TEST(KeyGarbage, UnendedSequenceGivesWayAfterTheTimeout) {
  key_decoder d(plain);
  d.feed("\x1b[" + std::string(100000, '1'), at(0));
  d.feed("x", at(60));
  EXPECT_EQ(sense(d, 60), (sensed{false, false, true}));
  EXPECT_EQ(d.next_deadline(), std::nullopt);
}

TEST(KeyGarbage, ByteThatCannotBelongCutsTheSequenceShort) {
  key_decoder d(plain);
  d.feed("\x1b[12\x1b", at(0));  // the second ESC stands alone
  EXPECT_EQ(sense(d, 60), (sensed{true, false, true}));
  key_decoder e(plain);
  e.feed("\x1b[12\x03", at(0));
  EXPECT_EQ(sense(e, 0), (sensed{false, false, true}));
  EXPECT_EQ(e.next_deadline(), std::nullopt);
}

TEST(KeyGarbage, RandomBytesThenTheDecoderStillWorks) {
  for (const key_protocol protocol : {plain, mok, kitty}) {
    key_decoder d(protocol);
    std::mt19937 rng(98);
    std::uniform_int_distribution<int> byte(0, 255), len(1, 64), pick(0, 3);
    const std::string_view alphabet = "\x1b[;:?0123456789u~ROA";
    int ms = 0;
    for (int i = 0; i < 5000; ++i) {
      std::string chunk;
      for (int n = len(rng); n > 0; --n)
        chunk += pick(rng) == 0 ? static_cast<char>(byte(rng))
                                : alphabet[static_cast<std::size_t>(byte(rng)) % alphabet.size()];
      d.feed(chunk, at(ms += pick(rng) * 20));
    }
    // Whatever state the garbage left, a fresh SHIFT+ESC press and release read as they should.
    ms += 1000;
    d.feed("\x1b[57441;2u", at(ms));
    d.feed(protocol == kitty ? "\x1b[27;2u" : "\x1b[27;2;27~", at(ms + 1));
    d.reset();
    EXPECT_EQ(sense(d, ms + 10), (sensed{true, true, false}));
    d.feed("\x1b[27;1:3u\x1b[57441;1:3u", at(ms + 20));
    const int released = protocol == kitty ? ms + 30 : ms + 600;
    EXPECT_EQ(sense(d, released), (sensed{false, false, false}));
    EXPECT_EQ(d.next_deadline(), std::nullopt);
  }
}

}  // namespace
}  // namespace tav::platform

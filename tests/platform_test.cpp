// Platform services: Shift-JIS decoding, the output charset, DOS-style file names, text files
// (UTF-8 recognised and converted, nothing but regular files opened).
#include "platform/dos_files.hpp"
#include "platform/sjis.hpp"
#include "platform/text_output.hpp"
#include "platform/text_stream.hpp"
#include "support/case_name.hpp"
#include "support/charsets.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tav::platform {
namespace {

using tav::testing::PrintTo;

TEST(Sjis, DecodesThePc98RowsAndCp932) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc\\~", "abc\\~"},                    // ASCII as it stands
      {"\xA5\xB1", "･ｱ"},                       // half-width katakana
      {"\x81\x63\x81\x40", "…　"},
      {"\x81\x5C\x81\x5F\x81\x62\x81\x5E", "―＼｜／"},
      {"\x81\xA1\x81\xA0", "■□"},
      {"\x86\xA2\x86\xA3\x86\xA4\x86\xA5\x86\xAE\x86\xB4\x86\xB7\x86\xBD", "─━│┃┌┒┕┛"},
      {"\x85\x40\x85\x9E", "!~"},              // one-cell JIS-Roman
      {"\x85\x9F\x85\xDD", "｡ﾟ"},              // one-cell katakana
      {"\x86\x43\x86\x8F", "─╋"},              // one-cell box drawing
      {"\x87\x40", "①"},                       // NEC row 13
      {"\x83\x81\x83\x82\x83\x8A", "メモリ"},
      {"\x85\xFC", "\xEF\xBF\xBD"},            // unassigned in the PC-9801 rows
      {"\x82\x20" "a", "\xEF\xBF\xBD" "a"},    // a pair with no character: both bytes go
      {"x\x82", "x\xEF\xBF\xBD"},              // a lead byte at the very end
  };
  for (const auto& [sjis, utf8] : cases) EXPECT_EQ(sjis_to_utf8(sjis), utf8) << sjis;
}

TEST(Sjis, CellsFollowTheBytes) {
  EXPECT_EQ(double_byte_cells(0x85, 0x40), 1);
  EXPECT_EQ(double_byte_cells(0x86, 0x9E), 1);
  EXPECT_EQ(double_byte_cells(0x86, 0x9F), 2);
  EXPECT_EQ(double_byte_cells(0x82, 0xA0), 2);
  EXPECT_TRUE(is_script_lead_byte(0x80) && is_script_lead_byte(0xFF) && !is_script_lead_byte(0xA0));
  EXPECT_TRUE(!is_screen_lead_byte(0x80) && !is_screen_lead_byte(0xFD) && is_screen_lead_byte(0xFC));
}

TEST(Sjis, DecoderJoinsPiecesSplitInsideACharacter) {
  sjis_decoder d;
  std::string out;
  d.decode("a\x83", out);
  d.decode("\x81" "b", out);
  d.finish(out);
  EXPECT_EQ(out, "aメb");
}

TEST(Charset, ChosenFromOverrideThenLocale) {
  struct c {
    const char* override_value;
    const char* codeset;
    output_charset kind;
  };
  const c cases[] = {{nullptr, "UTF-8", output_charset::utf8},
                     {nullptr, "ANSI_X3.4-1968", output_charset::utf8},
                     {nullptr, "SHIFT_JIS", output_charset::shift_jis},
                     {nullptr, "CP932", output_charset::shift_jis},
                     {nullptr, "EUC-JP", output_charset::other},
                     {"SHIFT_JIS", "UTF-8", output_charset::shift_jis},
                     {"shift_jis", "UTF-8", output_charset::shift_jis},
                     {"UTF-8", "SHIFT_JIS", output_charset::utf8},
                     {"bogus", "SHIFT_JIS", output_charset::shift_jis}};
  for (const auto& x : cases)
    EXPECT_EQ(choose_charset(x.override_value, x.codeset).kind, x.kind)
        << (x.override_value ? x.override_value : "-") << " " << x.codeset;
}

std::string written(charset_choice charset, const std::vector<std::string>& pieces) {
  testing::temp_dir dir;
  const std::string path = dir / "out";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    fd_text_output out(fd, charset);
    for (const auto& p : pieces) out.write(p);
    out.flush();
    ::close(fd);
  }
  return testing::read_file(path);
}

TEST(Charset, OutputIsConverted) {
  const std::vector<std::string> text = {"\rA\x81", "\x63\n\x83\x81"};
  EXPECT_EQ(written({output_charset::shift_jis, {}}, text), "\rA\x81\x63\n\x83\x81");
  EXPECT_EQ(written({output_charset::utf8, {}}, text), "\rA…\nメ");
  EXPECT_EQ(written({output_charset::other, "EUC-JP"}, text), "\rA\xA1\xC4\n\xA5\xE1");
  EXPECT_EQ(written({output_charset::other, "ISO-8859-1"}, {"x\x83\x81y"}), "x?y");
}


// --- Text files --------------------------------------------------------------------------------

using conversion_error = text_stream::conversion_error;

// Everything the stream hands on, with what it made of the file.
struct stream_contents {
  text_stream::charset charset;
  std::string text;
  std::vector<conversion_error> errors;
  bool operator==(const stream_contents&) const = default;
};

std::ostream& operator<<(std::ostream& os, const stream_contents& c) {
  os << (c.charset == text_stream::charset::utf8 ? "utf8" : "shift_jis") << " \"" << c.text << "\"";
  for (const auto& e : c.errors) os << " [line " << e.line << " U+" << std::hex << static_cast<std::uint32_t>(e.character) << " byte " << e.byte << std::dec << "]";
  return os;
}

stream_contents contents_of(text_stream& f) {
  stream_contents c{f.source_charset(), {}, {}};
  for (auto chunk = f.chunk(); !chunk.empty(); chunk = f.chunk()) {
    c.text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    f.consume_to(chunk.data() + chunk.size());
  }
  c.errors = f.conversion_errors();
  return c;
}

stream_contents contents_of(std::string_view bytes) {
  text_stream f(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return contents_of(f);
}

using testing::cp932;

constexpr auto sjis = text_stream::charset::shift_jis;
constexpr auto utf8 = text_stream::charset::utf8;
constexpr char geta[] = "\x81\xA6";  // 〓

struct charset_case {
  const char* name;
  std::string file;
  stream_contents expected;
};

class TextCharset : public ::testing::TestWithParam<charset_case> {};

// The same from memory and from a file on disk.
TEST_P(TextCharset, ToldAndConverted) {
  EXPECT_EQ(contents_of(GetParam().file), GetParam().expected);
  testing::temp_dir dir;
  auto f = open_text_file(dir.write("f.tav", GetParam().file));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(contents_of(*f), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, TextCharset,
    ::testing::Values(
        charset_case{"ascii", "print \"x\"\r\n", {sjis, "print \"x\"\r\n", {}}},
        charset_case{"shift_jis", cp932("メモリ\n"), {sjis, cp932("メモリ\n"), {}}},
        charset_case{"utf8", "メモリ:ｱ─①〜\n", {utf8, cp932("メモリ:ｱ─①〜\n"), {}}},
        charset_case{"bom", "\xEF\xBB\xBF" "end\r\n", {utf8, "end\r\n", {}}},
        // Two half-width katakana that are also a UTF-8 character (ﾃｽ: ý).
        charset_case{"katakana_pair_is_shift_jis", "\xC3\xBD\n", {sjis, "\xC3\xBD\n", {}}},
        // Latin accents are pairs of half-width katakana too: such a file needs a byte-order mark.
        charset_case{"accents_are_shift_jis", "café\n", {sjis, "café\n", {}}},
        charset_case{"accents_with_bom", "\xEF\xBB\xBF" "café\n", {utf8, std::string("caf") + geta + "\n", {{1, U'é', -1}}}},
        charset_case{"two_byte_characters_cp932_has", "5×3 αβ\n", {utf8, cp932("5×3 αβ\n"), {}}},
        charset_case{"two_byte_character_cp932_lacks", "ő\n", {sjis, "ő\n", {}}},
        // What follows a Ctrl-Z is not the file's, whatever it holds.
        charset_case{"after_ctrl_z", "メ\x1A\xFF", {utf8, cp932("メ") + "\x1A", {}}},
        // Only the first character of a line that does not convert is recorded; lines count from 1.
        charset_case{"characters_cp932_lacks", "a\r\n😀b😀\r\n\r\nc€\n",
                     {utf8, std::string("a\r\n") + geta + "b" + geta + "\r\n\r\nc" + geta + "\n",
                      {{2, U'😀', -1}, {4, U'€', -1}}}},
        charset_case{"bytes_that_are_no_utf8", "\xEF\xBB\xBF" "x\xFFy\n\xE3\x82",
                     {utf8, std::string("x") + geta + "y\n" + geta, {{1, 0, 0xFF}, {2, 0, 0xE3}}}}),
    testing::case_name{});

// Real Shift-JIS texts: kana, kanji, half-width katakana, the NEC characters of row 13, the
// PC-9801's line drawing; and every character alone between ASCII, and every pair of half-width
// katakana alone.
TEST(TextCharset, ShiftJisTextsAreNeverTakenForUtf8) {
  std::vector<std::string> texts = {
      cp932("print \"こんにちは、世界。今日はいい天気ですね。\"\n"),
      cp932("ﾃｽﾄ ｼﾅﾘｵ ﾃﾞｽ\nﾃｽ\nｱｲｳｴｵ ｶｷｸｹｺ\n"),
      cp932("①②③ⅠⅡⅢ㍉㌔㈱№℡∮∑\n"),
      cp932("「第一章」　はじまりの朝～ＰＡＶＯ２～\n"),
      cp932("ｼﾝﾌｫﾆｰ 交響曲 第9番\n") + "\x86\xA2\x86\xA3\x86\xA4\x86\xA5\x86\xAE\x86\xB4\x86\xB7\x86\xBD\n",
      "\x86\xAE\x86\xA2\x86\xA2\x86\xB4\n\x86\xA4  \x86\xA4\n\x86\xB7\x86\xA2\x86\xA2\x86\xBD\n",
      "\x85\x40\x85\x9E\x85\x9F\x85\xDD\x86\x43\x86\x8F\n",
      "\x81\x5C\x81\x5F\x81\x62\x81\x5E\x81\xA1\x81\xA0\x81\x63\xA5\n",
  };
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    if (lead >= 0xA0 && lead <= 0xDF) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      const char pair[] = {static_cast<char>(lead), static_cast<char>(trail), '\0'};
      if (decode_pair(static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)) == replacement_char) continue;
      texts.push_back(std::string("print \"") + pair + "\"\n");
    }
  }
  for (int a = 0xA1; a <= 0xDF; ++a) {
    texts.push_back(std::string("x") + static_cast<char>(a) + "\n");
    for (int b = 0xA1; b <= 0xDF; ++b) texts.push_back(std::string("x") + static_cast<char>(a) + static_cast<char>(b) + "\n");
  }
  int taken = 0;
  for (const auto& t : texts) {
    if (looks_like_utf8(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())) && ++taken <= 10)
      ADD_FAILURE() << "taken for UTF-8: " << ::testing::PrintToString(t);
  }
  EXPECT_EQ(taken, 0);
}

// A file that arrives a byte at a time (a pipe in packet mode: each read returns one write) is
// told and converted as the same bytes in memory: characters and the byte-order mark cut by the
// reads are joined.
TEST(TextCharset, ReadInPieces) {
  for (const std::string& text : {std::string("\xEF\xBB\xBF" "メ😀\r\nend\n"), std::string("ｱメ\nend\n"),
                                  cp932("メモリ\n") + "\xE3\x82", std::string("ascii\n")}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_DIRECT | O_CLOEXEC), 0);
    for (const char b : text) ASSERT_EQ(::write(fds[1], &b, 1), 1);
    ::close(fds[1]);
    text_stream piped(fds[0]);
    EXPECT_EQ(contents_of(piped), contents_of(text)) << text;
  }
}

// Over 16 MiB a file is UTF-8 only with a byte-order mark, and is then converted as it is read;
// without the mark, exactly 16 MiB of UTF-8 are still recognised, one byte more is not.
TEST(TextCharset, LargeFiles) {
  testing::temp_dir dir;
  constexpr std::size_t limit = text_stream::whole_file_limit;
  // "め" across the end of the first 64 KiB read and across the end of the limit.
  std::string text = "\xEF\xBB\xBF" + std::string(65535 - 3, 'a') + "\xE3\x82\x81\n";
  const std::size_t bs = limit - text.size() - 1;  // the second "め" begins at limit - 1
  text += std::string(bs, 'b') + "\xE3\x82\x81\n😀\n";
  auto f = open_text_file(dir.write("big.tav", text));
  ASSERT_NE(f, nullptr);
  const stream_contents c = contents_of(*f);
  EXPECT_EQ(c.charset, utf8);
  EXPECT_TRUE(c.text == std::string(65535 - 3, 'a') + "\x82\xDF\n" + std::string(bs, 'b') +
                            "\x82\xDF\n" + geta + "\n");
  EXPECT_EQ(c.errors, (std::vector<conversion_error>{{3, U'😀', -1}}));

  const std::string at_limit = "メ\n" + std::string(limit - 5, 'a') + "\n";
  for (const auto& [bytes, charset] : {std::pair{at_limit, utf8}, std::pair{at_limit + "a", sjis}}) {
    f = open_text_file(dir.write("big.tav", bytes));
    ASSERT_NE(f, nullptr);
    const stream_contents s = contents_of(*f);
    EXPECT_EQ(s.charset, charset) << bytes.size();
    EXPECT_EQ(s.text.size(), charset == utf8 ? bytes.size() - 1 : bytes.size());
  }
}

// A FIFO, a directory or a device is no text file; opening a FIFO never waits for a writer.
TEST(TextFiles, OnlyRegularFilesAndNeverAWait) {
  testing::temp_dir dir;
  const std::string fifo = dir / "f.tav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the open wait for a writer, one comes after two seconds, and the test fails.
  std::atomic<bool> opened{false}, had_to_write{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (opened) return;
    had_to_write = true;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  EXPECT_EQ(open_text_file(fifo), nullptr);
  opened = true;
  writer.join();
  EXPECT_FALSE(had_to_write) << "opening the FIFO waited for a writer";

  std::filesystem::create_directory(dir / "d.tav");
  EXPECT_EQ(open_text_file(dir / "d.tav"), nullptr);
  EXPECT_EQ(open_text_file("/dev/null"), nullptr);
  EXPECT_EQ(open_text_file(dir / "missing.tav"), nullptr);
  const auto regular = open_text_file(dir.write("r.tav", "end\n"));
  ASSERT_NE(regular, nullptr);
  EXPECT_EQ(contents_of(*regular).text, "end\n");
}

TEST(DosFiles, FoundCaseInsensitivelyComponentByComponent) {
  testing::temp_dir dir;
  dir.write("Examples/demo.tav", "");
  dir.write("Examples/Sub/X.TAV", "");
  const std::string root = dir.path();
  struct c {
    std::string name;
    std::optional<std::string> found;
  };
  const c cases[] = {
      {root + "/examples/DEMO.TAV", root + "/Examples/demo.tav"},
      {root + "\\EXAMPLES\\demo.tav", root + "/Examples/demo.tav"},
      {root + "/examples//sub\\x.tav", root + "/Examples/Sub/X.TAV"},
      {root + "/examples/./sub/../DEMO.tav", root + "/Examples/./Sub/../demo.tav"},
      {root + "/examples/missing.tav", std::nullopt},
      {root + "/demo.tav/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& x : cases) EXPECT_EQ(find_dos_path(x.name), x.found) << x.name;
  EXPECT_TRUE(names_existing_file(root + "/EXAMPLES/DEMO.TAV"));
  EXPECT_FALSE(names_existing_file(root + "/EXAMPLES"));
}

TEST(DosFiles, ExactMatchWinsOverFolding) {
  testing::temp_dir dir;
  dir.write("a.tav", "");
  dir.write("A.TAV", "");
  EXPECT_EQ(find_dos_path(dir / "A.TAV"), dir / "A.TAV");
  EXPECT_EQ(find_dos_path(dir / "a.tav"), dir / "a.tav");
  EXPECT_EQ(find_dos_path(dir / "A.tav"), dir / "A.TAV");  // first in byte order
}

}  // namespace
}  // namespace tav::platform

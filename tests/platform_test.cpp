// Platform services: Shift-JIS decoding, the output charset, DOS-style file names.
#include "platform/dos_files.hpp"
#include "platform/sjis.hpp"
#include "platform/text_output.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tav::platform {
namespace {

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

// The statement compiler: snippets compiled in-process, compared by their disassembly and by the
// exact bytes of the report.
#include "compiler/compiler.hpp"
#include "compiler/statements.hpp"
#include "compiler/texts.hpp"
#include "platform/exit.hpp"
#include "support/case_name.hpp"
#include "support/charsets.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

namespace tav::compiler {
namespace {

struct compile_result {
  std::string listing;  // disassembly
  std::string output;   // everything printed
  bool stop = false;
  int exit_code = -1;   // set when the compile ended the program itself
};

struct compile_fixture {
  testing::recording_output out;
  testing::fake_clock clock;
  testing::fake_keyboard keyboard;
  console::console con{keyboard, clock};
  compile_context ctx{out, con, "pvp", "pload"};
  compiled_scenario scenario;

  compile_result run(const std::string& text, std::uint8_t flags = 0) {
    platform::text_stream file(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    compile_result r;
    try {
      r.stop = compile_statements(ctx, file, flags, scenario);
    } catch (const platform::program_exit& e) {
      r.exit_code = e.code;
    }
    r.listing = disassemble(scenario);
    r.output = out.text;
    return r;
  }
};

compile_result compile(const std::string& text, std::uint8_t flags = 0) {
  compile_fixture f;
  return f.run(text, flags);
}

struct listing_case {
  const char* name;
  std::string source;
  std::string listing;
};

class ListingTest : public ::testing::TestWithParam<listing_case> {};

TEST_P(ListingTest, Compiles) {
  const auto r = compile(GetParam().source);
  EXPECT_EQ(r.listing, GetParam().listing) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Compiler, ListingTest,
    ::testing::Values(
        listing_case{"keywords_ignore_case", "PRINT \"x\"\nPrint \"y\"\n", "0000  print #0 \"x\"\n0002  print #1 \"y\"\n"},
        listing_case{"string_up_to_next_quote", "print \"a\" \"b\"\n", "0000  print #0 \"a\"\n"},
        listing_case{"string_without_quotes_runs_to_end", "print hello ; note\n",
                     "0000  print #0 \"hello ; note\"\n"},
        listing_case{"string_keeps_trailing_blank", "write  abc  \n", "0000  write #0 \"abc \"\n"},
        listing_case{"two_numbers_skip_blank", "locate 10, 5\n", "0000  locate 10, 5\n"},
        listing_case{"numbers_low_16_bits", "wait abc\nwait 70000\nwait -1\ncolor 3x\n",
                     "0000  wait 0\n0002  wait 4464\n0004  wait 65535\n0006  color 3\n"},
        listing_case{"number_ends_at_blank", "timer 5 7\n", "0000  timer 5\n"},
        listing_case{"three_numbers", "width 80,25,1\n", "0000  width 80, 25, 1\n"},
        listing_case{"number_and_string", "z_goto 3,\"scene2\"\nz_gosub 4,scene2\nz_goto 5, scene2\n",
                     "0000  z_goto 3, #0 \"scene2\"\n0003  z_gosub 4, #1 \"scene2\"\n0006  z_goto 5, #2 \" scene2\"\n"},
        listing_case{"no_operands_ignore_rest", "end now\nm_start\nreturn 5\n",
                     "0000  end\n0001  m_start\n0002  return\n"},
        listing_case{"if_compiles_to_nothing", "if x = 1\nend\n", "0000  end\n"},
        listing_case{"labels_record_position", "cls 1\nlabel \"top\"\nlabel\nlabel top2\nend\n",
                     "0000  cls 1\n0002  end\nlabel 0 \"top\" -> 0002\nlabel 1 \"\" -> 0002\nlabel 2 \"top2\" -> 0002\n"},
        listing_case{"unknown_word_is_text_of_first_word", "Hello world\n\x82\xB1\x82\xF1\x81\x40\x82\xC9\n",
                     "0000  t_print #0 \"Hello\"\n0002  t_print #1 \"\x82\xB1\x82\xF1\x81\x40\x82\xC9\"\n"},
        listing_case{"dollar_and_hash_keywords", "$pvp song\n$PLOAD pcm\n$play x\n$mag y\n",
                     "0000  $pvp #0 \"song\"\n0002  $pload #1 \"pcm\"\n0004  $play #2 \"x\"\n0006  $mag #3 \"y\"\n"},
        listing_case{"double_byte_5c_not_escaped", "print \x95\\\x8E\xA6\n",
                     "0000  print #0 \"\x95\\\x8E\xA6\"\n"},
        listing_case{"comment_lines_skipped", "; print \"x\"\n  ;x\nend ; bye\n", "0000  end\n"},
        listing_case{"colon_separates_statements", "cls 1:locate 0,0:print \"a:b\"\n",
                     "0000  cls 1\n0002  locate 0, 0\n0005  print #0 \"a:b\"\n"}),
    testing::case_name());

TEST(Compiler, EveryKeywordCompilesToItsOpcode) {
  // One statement per keyword with enough arguments for any shape.
  for (std::size_t op = 0; op < statement_count; ++op) {
    const statement_info& st = keyword_table[op];
    compile_fixture f;
    f.run(std::string(st.keyword) + " 1,2,3\n");
    if (!emits_code(st.shape)) {
      EXPECT_EQ(f.scenario.code_count(), 0u) << st.keyword;
      continue;
    }
    ASSERT_FALSE(f.scenario.code_words.empty()) << st.keyword;
    EXPECT_EQ(f.scenario.code_words[0], op) << st.keyword;
    EXPECT_EQ(f.scenario.code_count(), 1u + layout_of(st.shape).count) << st.keyword;
  }
}

std::string progress(int com, int str) { return platform::format_text(text::status_line, com, str); }

std::string closing(int com, int str) {
  return progress(com, str) + "\n" + "PAVO2-Player \x81" "c pvp\n" + "PCM-Loader   \x81" "c pload\n";
}

TEST(Compiler, ReportOfACleanScenario) {
  const auto r = compile("; a comment\nprint \"a\"\n\nend\n");
  EXPECT_FALSE(r.stop);
  EXPECT_EQ(r.output, progress(0, 0) + progress(2, 1) + closing(3, 1));
}

TEST(Compiler, CompileOnlyStopsWithoutErrors) {
  const auto r = compile("end\n", 0x80);
  EXPECT_TRUE(r.stop);
  EXPECT_EQ(r.output, progress(0, 0) + closing(1, 0));
}

TEST(Compiler, MissingArgumentsTakeTheStatementBack) {
  const auto r = compile("print\nprint \"\"\nlocate 10 5\nz_goto 3\nwait\nend\n");
  EXPECT_TRUE(r.stop);
  EXPECT_EQ(r.listing, "0000  end\n");
  std::string expected;
  const char* statements[] = {"print", "print \"\"", "locate 10 5", "z_goto 3", "wait"};
  for (int i = 0; i < 5; ++i)
    expected += progress(0, 0) + platform::format_text(text::missing_argument, i + 1, statements[i]);
  EXPECT_EQ(r.output, expected + progress(0, 0) + closing(1, 0));
}

TEST(Compiler, EasyOffTurnsUnknownWordsIntoErrors) {
  const auto r = compile("Hi there\n#EASY_OFF\nHi  there\nend\n");
  EXPECT_TRUE(r.stop);
  EXPECT_EQ(r.listing, "0000  t_print #0 \"Hi\"\n0002  end\n");
  EXPECT_EQ(r.output, progress(0, 0) + progress(2, 1) + text::easy_off_notice + "\n" + progress(2, 1) +
                          platform::format_text(text::invalid_statement, 3, "Hi there") + progress(2, 1) +
                          closing(3, 1));
}

TEST(Compiler, ErrorLinesQuoteTheNormalisedStatement) {
  const auto r = compile("\n\n   locate  \t 10  5  \n");
  EXPECT_NE(r.output.find(platform::format_text(text::missing_argument, 3, "locate 10 5 ")), std::string::npos);
  // A blank after empty quotes is itself the string.
  EXPECT_EQ(compile("print \"\" \n").listing, "0000  print #0 \" \"\n");
}

struct limit_case {
  const char* name;
  std::string statement;  // repeated
  int count;
  const char* message;    // nullptr: compiles
};

class LimitTest : public ::testing::TestWithParam<limit_case> {};

TEST_P(LimitTest, AtAndPastTheLimit) {
  std::string text;
  for (int i = 0; i < GetParam().count; ++i) text += GetParam().statement;
  const auto r = compile(text + "\n");
  if (GetParam().message == nullptr) {
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(r.stop);
  } else {
    EXPECT_EQ(r.exit_code, 1);
    const std::string tail = std::string(GetParam().message) + "\n";
    ASSERT_GE(r.output.size(), tail.size());
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Compiler, LimitTest,
    ::testing::Values(limit_case{"strings_2000", "print x\n", 2000, nullptr},
                      limit_case{"strings_2001", "print x\n", 2001, text::too_many_strings},
                      limit_case{"code_5000", "end\n", 5000, nullptr},
                      limit_case{"code_5001", "end\n", 5001, text::too_many_code_words},
                      limit_case{"labels_100", "label a\n", 100, nullptr},
                      limit_case{"labels_101", "label a\n", 101, text::too_many_labels}),
    testing::case_name());

TEST(Compiler, LimitsAreTestedInOrderStringsFirst) {
  // 2000 strings in 4000 words, 1000 more words, then one statement that crosses both limits.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "print x\n";
  for (int i = 0; i < 250; ++i) text += "width 1,2,3\n";
  const auto r = compile(text + "z_goto 1,x\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find(text::too_many_strings), std::string::npos);
  EXPECT_EQ(r.output.find(text::too_many_code_words), std::string::npos);
}

TEST(Compiler, TextLineAfterTheLastLimitTestStillFits) {
  // The text statement of an unknown word is added after the limit tests: at 4999 words it makes
  // 5001, and a file that ends there compiles.
  std::string text;
  for (int i = 0; i < 4999; ++i) text += "end\n";
  compile_fixture f;
  const auto r = f.run(text + "hello\n");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(f.scenario.code_count(), 5001u);
  // The next statement sees it.
  compile_fixture g;
  EXPECT_EQ(g.run(text + "hello\nend\n").exit_code, 1);
}

TEST(Compiler, MemoryExhaustedEndsAtOnce) {
  compile_fixture f;
  int copies = 0;
  f.ctx.copy_text = [&](std::string_view s) {
    if (++copies == 2) throw std::bad_alloc();
    return std::string(s);
  };
  const auto r = f.run("print a\nlabel b\nend\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, progress(0, 0) + progress(2, 1) + text::out_of_memory + "\n");
}


// --- Scenarios written in UTF-8 ----------------------------------------------------------------

constexpr char bom[] = "\xEF\xBB\xBF";

bool same_compile(const compile_result& a, const compile_result& b) {
  return a.listing == b.listing && a.output == b.output && a.stop == b.stop && a.exit_code == b.exit_code;
}

// One scenario, with text, labels and errors, written in Shift-JIS, in UTF-8, and in UTF-8 with a
// byte-order mark: the same report, the same code, the same end.
TEST(CompilerCharset, SameCompileInEitherCharset) {
  const std::string utf8 =
      "; 最初のシーン：はじまり\r\n"
      "print \"こんにちは、ｱｲｳ ①─～\" : cls 1\r\n"
      "ＰＡＶＯ２の世界へようこそ\r\n"
      "#easy_off\r\n"
      "日本語 の 文\r\n"
      "locate 10\r\n"
      "label \"場面2\"\r\n"
      "z_goto 3,場面2\r\n"
      "end\r\n";
  const compile_result sjis = compile(testing::cp932(utf8));
  EXPECT_NE(sjis.output.find(platform::format_text(text::invalid_statement, 5, testing::cp932("日本語 の 文").c_str())),
            std::string::npos);
  EXPECT_NE(sjis.output.find(platform::format_text(text::missing_argument, 6, "locate 10")), std::string::npos);
  EXPECT_NE(sjis.listing.find(testing::cp932("\"場面2\"")), std::string::npos);
  for (const std::string& file : {utf8, bom + utf8}) {
    const compile_result r = compile(file);
    EXPECT_TRUE(same_compile(r, sjis)) << r.output << "\n" << r.listing;
  }
}

// Limits count the Shift-JIS text: 496 kanji and "print " and "a" are 999 bytes in Shift-JIS (a
// statement) and 1495 in UTF-8; one more "a" makes 1000 (dropped). 2001 lines of text are too
// many strings.
TEST(CompilerCharset, LimitsAreTheShiftJisTexts) {
  std::string kanji;
  for (int i = 0; i < 496; ++i) kanji += "漢";
  const std::string statements = "print " + kanji + "a\nprint " + kanji + "aa\nend\n";
  std::string strings;
  for (int i = 0; i < 2001; ++i) strings += "テキスト\n";
  strings += "end\n";  // which sees the last text's string
  for (const std::string& utf8 : {statements, strings}) {
    const compile_result sjis = compile(testing::cp932(utf8));
    const compile_result r = compile(utf8);
    EXPECT_TRUE(same_compile(r, sjis)) << r.output.substr(0, 200);
  }
  const compile_result r = compile(statements);
  EXPECT_EQ(r.listing, "0000  print #0 \"" + testing::cp932(kanji) + "a\"\n0002  end\n");
  EXPECT_EQ(compile(strings).exit_code, 1);
}

// A character that CP932 cannot hold is an error line with its line, after the progress line of
// the statement that has read past it; the compile goes on and ends with the program. Comments
// and the last line, which no line feed ends, count too.
TEST(CompilerCharset, CharacterShiftJisLacksIsAnError) {
  const compile_result r = compile("print \"😀\"\r\ncls 1\r\n; 😀 € in a comment\r\nwrite é\r\nend 😀");
  EXPECT_TRUE(r.stop);
  EXPECT_EQ(r.listing, "0000  print #0 \"\x81\xA6\"\n0002  cls 1\n0004  write #1 \"\x81\xA6\"\n");
  EXPECT_EQ(r.output, progress(0, 0) + platform::format_text(text::unconvertible_character, 1, 0x1F600u) +
                          progress(2, 1) + platform::format_text(text::unconvertible_character, 3, 0x1F600u) +
                          progress(4, 1) + platform::format_text(text::unconvertible_character, 4, 0xE9u) +
                          platform::format_text(text::unconvertible_character, 5, 0x1F600u) + closing(6, 2));
  EXPECT_EQ(r.output.find("Error in 1 [U+1F600]"), progress(0, 0).size());

  const compile_result bad = compile(std::string(bom) + "print \xFF\nend\n");
  EXPECT_TRUE(bad.stop);
  EXPECT_EQ(bad.output, progress(0, 0) + platform::format_text(text::not_utf8_byte, 1, 0xFF) + progress(2, 1) +
                            closing(3, 1));
}

TEST(ScenarioName, CompletedAsTheFileIsOpened) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"demo", "DEMO.TAV"},          {"demo.tav", "DEMO.TAV"},   {"..\\scn", "..\\SCN"},
      {"dir.d/scn", "DIR.D/SCN"},    {"", ".TAV"},               {"a\x82" "a", "A\x82" "A.TAV"}};
  for (auto [in, expected] : cases) {
    complete_scenario_name(in);
    EXPECT_EQ(in, expected);
  }
}

TEST(CompileScenario, OpensCaseInsensitivelyAndPausesOneSecond) {
  testing::temp_dir dir;
  dir.write("Examples/demo.tav", "end\n");
  compile_fixture f;
  std::string name = dir.path() + "/examples\\DEMO";
  compile_scenario(f.ctx, name, 0, f.scenario);
  std::string expected = dir.path() + "/EXAMPLES\\DEMO.TAV";  // upper-cased whole, as the name is kept
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(name, expected);
  EXPECT_EQ(f.scenario.code_count(), 1u);
  EXPECT_EQ(f.clock.sleeps, std::vector<std::uint32_t>{1000});
  EXPECT_FALSE(f.con.state.cursor_shown);
  EXPECT_EQ(f.out.text.substr(0, sizeof text::now_loading), std::string(text::now_loading) + "\n");
}

TEST(CompileScenario, FileNotFound) {
  testing::temp_dir dir;
  dir.write("sub/x.tav", "end\n");
  for (const std::string& name : {dir / "missing", dir / "sub", dir.path()}) {
    compile_fixture f;
    std::string n = name;
    try {
      compile_scenario(f.ctx, n, 0, f.scenario);
      ADD_FAILURE() << name;
    } catch (const platform::program_exit& e) {
      EXPECT_EQ(e.code, 1);
    }
    EXPECT_EQ(f.out.text, std::string(text::now_loading) + "\n" + text::file_not_found + "\n") << name;
    EXPECT_TRUE(f.clock.sleeps.empty());
  }
}

}  // namespace
}  // namespace tav::compiler

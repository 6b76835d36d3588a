// The command shell: a command line run by the system's shell in a pseudo-terminal of the text
// screen's size. What the program prints lands in the text VRAM at the cursor, through a terminal
// emulator, so that the program shares the text screen with the scenario; the keys typed at the
// terminal meanwhile go to the program.
//
// The scenario speaks Shift-JIS, the programs the locale's charset: the command line is converted
// into that charset before the shell sees it, and what the programs print is decoded from it.
#pragma once

#include "platform/command_shell.hpp"
#include "platform/text_output.hpp"
#include "platform/vram_screen.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tav::platform {

class terminal;

// The charset of the programs that the shell runs: the locale's (LC_CTYPE as the environment
// sets it), C and POSIX taken as UTF-8 as for standard output. TAV98_CHARSET, which describes the
// user's terminal, plays no part.
charset_choice locale_charset();

// A Shift-JIS command line in the given charset. A character that the charset lacks, and bytes
// that are no Shift-JIS character, go into the line as they are. The PC-9801's one-cell
// JIS-Roman (8540h-859Eh) stays as it is too: made ASCII, it could turn into the shell's own
// characters (";", "|", "$").
std::string command_line_in(std::string_view sjis, const charset_choice& charset);

// Text in the given charset into UTF-8, in pieces of any size: a character split between two
// pieces is joined. Bytes that are no character of the charset become U+FFFD each run, so that
// the text does not depend on where the pieces were cut. Control bytes pass as they are.
class locale_decoder {
 public:
  explicit locale_decoder(const charset_choice& charset);
  ~locale_decoder();
  locale_decoder(const locale_decoder&) = delete;
  locale_decoder& operator=(const locale_decoder&) = delete;

  void decode(std::string_view in, std::string& utf8_out);
  // A character left unfinished at the end becomes U+FFFD.
  void finish(std::string& utf8_out);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// What a program prints on its terminal, carried into the VRAM: its bytes, in the locale's
// charset and in pieces as read, go through a terminal emulator whose screen starts blank with
// the cursor where the VRAM has it; only the cells that the program writes or erases are copied
// back. `answer` gets the terminal's replies to the program's questions (cursor position, device
// attributes), which go back to the program as its input.
class program_output {
 public:
  program_output(vram_screen& screen, const charset_choice& charset,
                 std::function<void(std::string_view)> answer = {});
  ~program_output();
  program_output(const program_output&) = delete;
  program_output& operator=(const program_output&) = delete;

  // The VRAM shows the bytes when this returns.
  void feed(std::string_view bytes);
  // The end of the output: a character left unfinished is shown as U+FFFD.
  void finish();

 private:
  class view;
  std::unique_ptr<view> view_;
  locale_decoder decoder_;
  std::string utf8_;
};

class pty_shell final : public command_shell {
 public:
  // Without a terminal, nothing is ever typed to the program. `shell` is the shell program that
  // is given "-c" and the command line; `charset` is what its programs speak.
  explicit pty_shell(vram_screen& screen, terminal* term = nullptr, std::string shell = "/bin/sh",
                     charset_choice charset = locale_charset());

  // Takes a Shift-JIS command line. Returns once the shell has ended and its output is read to
  // the end. Output that a program left running in the background still writes is read for a
  // short while after the shell's end, and then no longer.
  void run(const std::string& command_line) override;

 private:
  vram_screen& screen_;
  terminal* terminal_;
  std::string shell_;
  charset_choice charset_;
};

}  // namespace tav::platform

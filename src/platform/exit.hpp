// Ending the program with a DOS-style exit code. Phases end the program by throwing
// program_exit; the entry point catches it, flushes what was written and returns the code. Tests
// catch it the same way.
#pragma once

namespace tav::platform {

struct program_exit {
  int code;
};

[[noreturn]] inline void end_program(int code) { throw program_exit{code}; }

}  // namespace tav::platform

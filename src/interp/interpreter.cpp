#include "interp/interpreter.hpp"

#include "compiler/statements.hpp"
#include "interp/texts.hpp"
#include "platform/exit.hpp"

namespace tav::interp {

namespace {

using handler = void (*)(machine&);

// --- Operands ----------------------------------------------------------------------------------

std::uint16_t next_word(machine& m) {
  const auto& code = m.scenario.code_words;
  if (m.state.pc >= code.size()) return 0;  // the compiler never cuts a statement short
  return code[m.state.pc++];
}

std::uint8_t next_byte(machine& m) { return static_cast<std::uint8_t>(next_word(m) & 0xFF); }

const std::string& next_string(machine& m) {
  static const std::string none;
  const std::uint16_t i = next_word(m);
  return i < m.scenario.string_table.size() ? m.scenario.string_table[i] : none;
}

// Puts pc back on the statement's own opcode word: the next pass runs it again, after the poll
// and the trigger tests, and sleeps first, since this pass only waited.
void retry(machine& m, std::uint16_t operand_words) {
  m.state.pc = static_cast<std::uint16_t>(m.state.pc - operand_words - 1);
  m.state.waiting = true;
}

void print_text(machine& m, const std::string& s) { console::screen_print(m.con, "%s", s.c_str()); }

[[noreturn]] void nesting_error(machine& m) {
  // The screen stays as it is on this path.
  platform::print(m.out, "%s\n", text::nesting_too_deep);
  platform::end_program(1);
}

void push_return(machine& m, std::uint16_t position) {
  if (m.state.gosub_level >= max_gosub_depth) nesting_error(m);
  m.state.gosub_stack[m.state.gosub_level++] = position;
}

bool z_reached(machine& m, std::uint16_t v) { return driver::z_reached(m.driver, v, m.sync.z_compare_mode); }

// Waits for one change of the Z value against the value read first; ESC ends the wait too.
void wait_for_z_change(machine& m) {
  const std::uint8_t first = driver::drv_get_z(m.driver);
  for (;;) {
    if (driver::drv_get_z(m.driver) != first) return;
    if (console::poll_escape(m.con)) return;  // once ESC is seen, no wait waits any more
    console::wait_pass(m.con);
  }
}

// Runs a command line to its end. Nothing is polled meanwhile, so the panel's next pass counts
// the key-ons of that stretch as the flags show them.
void run_command(machine& m, const std::string& line) {
  m.shell.run(line);
  console::note_unpolled_stretch(m.con);
}

void run_external(machine& m, const std::string& program, const std::string& arguments) {
  const std::string line = external_command_line(program, arguments);
  if (!line.empty()) run_command(m, line);  // a line that does not fit is refused, not cut
}

void arm(machine& m, z_trigger& trigger) {
  const std::uint16_t n = next_word(m);
  const std::string& label = next_string(m);
  const std::uint16_t target = find_label(m, label);  // a missing label stops the run, even with 0
  trigger.value = n > 255 ? 255 : n;
  trigger.target = target;
}

// --- The statements ----------------------------------------------------------------------------
//
// Each handler is entered with pc at the word after its opcode and reads its operands from there.
// N is a number operand (the whole 16-bit word, or its low byte where said), S a string operand.

// pload S, $pload S: runs the PCM loader with S.
void op_pload(machine& m) { run_external(m, m.names.pcm_loader_command, next_string(m)); }
void op_dollar_pload(machine& m) { op_pload(m); }

// pvp S, $pvp S: runs the song player with S.
void op_pvp(machine& m) { run_external(m, m.names.player_command, next_string(m)); }
void op_dollar_pvp(machine& m) { op_pvp(m); }

// $play S, $mag S: runs the play or image program with S, then hides the cursor again.
void op_dollar_play(machine& m) {
  run_external(m, m.names.play_command, next_string(m));
  console::show_cursor(m.con, 0);
}
void op_dollar_mag(machine& m) {
  run_external(m, m.names.image_command, next_string(m));
  console::show_cursor(m.con, 0);
}

// system S: runs S itself as a command.
void op_system(machine& m) {
  const std::string& s = next_string(m);
  if (s.size() < command_line_size) run_command(m, s);
}

// print S: the text at the cursor; write S: and a line end.
void op_print(machine& m) { print_text(m, next_string(m)); }
void op_write(machine& m) { console::screen_print(m.con, "%s\r\n", next_string(m).c_str()); }

// pause S: the text, then a wait for a key (keys typed before are discarded).
void op_pause(machine& m) {
  print_text(m, next_string(m));
  console::wait_key(m.con);
}

// goto S: jumps to the label.
void op_goto_(machine& m) { m.state.pc = find_label(m, next_string(m)); }

// gosub S: calls the label; its return comes back to the next statement.
void op_gosub(machine& m) {
  const std::uint16_t target = find_label(m, next_string(m));
  push_return(m, m.state.pc);
  m.state.pc = target;
}

// return: back to where the last gosub came from.
void op_return_(machine& m) {
  if (m.state.gosub_level == 0) {
    m.restore_screen();
    platform::print(m.out, "%s\n", text::return_without_gosub);
    platform::end_program(1);
  }
  m.state.pc = m.state.gosub_stack[--m.state.gosub_level];
}

// end: the screen restored, exit code 0.
void op_end(machine& m) {
  m.restore_screen();
  platform::end_program(0);
}

// if, label, #easy_off: never in compiled code.
void op_if_(machine&) {}
void op_label(machine&) {}
void op_easy_off(machine&) {}

// status_mode N1, N2: meters shown (low byte; kept as it is under -S) and the information block.
void op_status_mode(machine& m) {
  const std::uint8_t channels = next_byte(m);
  const std::uint8_t info = next_byte(m);
  if ((m.run_flags & status_suppressed_flag) == 0) m.sync.status_channels = channels;
  m.sync.status_info = info;
}

// status_locate N1, N2: the panel's origin (low bytes).
void op_status_locate(machine& m) {
  m.sync.status_x = next_byte(m);
  m.sync.status_y = next_byte(m);
}

// cls N: clears the screen when bit 0 of N is set.
void op_cls(machine& m) { console::clear_screen(m.con, next_word(m)); }

// dline N: clears row N (low byte) and puts the cursor at its start.
void op_dline(machine& m) {
  const std::uint8_t y = next_byte(m);
  console::clear_line(m.con, y);
  console::move_cursor(m.con, 0, y);
}

// color N: the text colour (low byte, as a colour code).
void op_color(machine& m) { console::set_color(m.con, next_byte(m)); }

// locate N1, N2: the cursor to column N1, row N2 (low bytes).
void op_locate(machine& m) {
  const std::uint8_t x = next_byte(m);
  const std::uint8_t y = next_byte(m);
  console::move_cursor(m.con, x, y);
}

// width N1, N2, N3: the numbers are not used; hides the function-key line and the cursor.
void op_width(machine& m) {
  next_word(m);
  next_word(m);
  next_word(m);
  console::show_function_keys(m.con, 0);
  console::show_cursor(m.con, 0);
}

// timer N: waits N (low byte) tenths of a second; nothing is polled meanwhile (the delay marks
// it as a stretch without polls).
void op_timer(machine& m) { console::delay_tenths(m.con, next_byte(m)); }

// wait N: retries until the Z value matches the low byte of N.
void op_wait(machine& m) {
  if (!z_reached(m, next_word(m))) retry(m, 1);
}

// t_check N: retries until t_counter >= N (whole word), then takes the low byte of N from it.
void op_t_check(machine& m) {
  const std::uint16_t n = next_word(m);
  if (n > m.sync.t_counter) {
    retry(m, 1);
    return;
  }
  m.sync.t_counter = static_cast<std::uint8_t>(m.sync.t_counter - (n & 0xFF));
}

// t_print S: retries until a key-on is counted, takes it and prints S.
void op_t_print(machine& m) {
  const std::string& s = next_string(m);
  if (m.sync.t_counter == 0) {
    retry(m, 1);
    return;
  }
  --m.sync.t_counter;
  print_text(m, s);
}

// z_check N: waits for N (whole word) changes of the Z value.
void op_z_check(machine& m) {
  const std::uint16_t n = next_word(m);
  for (std::uint32_t k = 0; k < n; ++k) wait_for_z_change(m);
}

// z_print S: waits for one change of the Z value, then prints S (also when ESC ended the wait).
void op_z_print(machine& m) {
  const std::string& s = next_string(m);
  wait_for_z_change(m);
  print_text(m, s);
}

// t_mode N, t_set N, z_mode N: the TSYNC channel, the TSYNC count, the Z comparison (low bytes).
void op_t_mode(machine& m) { m.sync.t_channel = next_byte(m); }
void op_t_set(machine& m) { m.sync.t_counter = next_byte(m); }
void op_z_mode(machine& m) { m.sync.z_compare_mode = next_byte(m); }

// z_set N: writes the low byte of N as the driver's Z value.
void op_z_set(machine& m) { driver::drv_set_z(m.driver, next_byte(m)); }

// m_stop, m_start, m_fin, m_fout: the driver's stop, start, fade in and fade out.
void op_m_stop(machine& m) { driver::drv_stop(m.driver); }
void op_m_start(machine& m) { driver::drv_start(m.driver); }
void op_m_fin(machine& m) { driver::drv_fin(m.driver); }
void op_m_fout(machine& m) { driver::drv_fout(m.driver); }

// z_goto N, S and z_gosub N, S: arm the trigger with N (above 255: 255; 0 disarms) and the label.
void op_z_goto(machine& m) { arm(m, m.state.z_goto_trigger); }
void op_z_gosub(machine& m) { arm(m, m.state.z_gosub_trigger); }

constexpr std::array<handler, compiler::statement_count> statement_table = {
#define TAV_X(name, keyword, shape) &op_##name,
    TAV_STATEMENTS(TAV_X)
#undef TAV_X
};
static_assert(statement_table.size() == 40, "one handler per statement, in opcode order");

}  // namespace

std::string external_command_line(const std::string& program, const std::string& arguments) {
  std::string line = program + " " + arguments;
  if (line.size() >= command_line_size) return {};
  return line;
}

std::uint16_t find_label(machine& m, const std::string& name) {
  // The first label, in script order, whose name occurs anywhere in the operand wins.
  for (const auto& label : m.scenario.label_table)
    if (name.find(label.label_name) != std::string::npos) return label.label_position;
  m.restore_screen();
  platform::print(m.out, text::label_missing, name.c_str());
  platform::end_program(1);
}

void run_scenario(machine& m) {
  console::set_color(m.con, 7);
  console::show_function_keys(m.con, 0);
  console::show_cursor(m.con, 0);
  interpreter_state& s = m.state;
  const std::uint16_t code_count = m.scenario.code_count();
  for (;;) {
    if (s.pc >= code_count) return;
    if (s.waiting) {
      console::wait_pass(m.con);
      s.waiting = false;
    }
    if (console::poll_escape(m.con)) return;
    if (s.z_goto_trigger.value != 0 && z_reached(m, s.z_goto_trigger.value)) {
      s.pc = s.z_goto_trigger.target;
      s.z_goto_trigger.value = 0;
    }
    if (s.z_gosub_trigger.value != 0 && z_reached(m, s.z_gosub_trigger.value)) {
      push_return(m, s.pc);
      s.pc = s.z_gosub_trigger.target;
      s.z_gosub_trigger.value = 0;
    }
    if (s.pc >= code_count) continue;  // a trigger went to a label after the last statement
    const std::uint16_t op = m.scenario.code_words[s.pc++];
    if (op < statement_table.size()) statement_table[op](m);
  }
}

}  // namespace tav::interp

// The console the player draws on and reads keys from, and the terminal that
// realises it with VT sequences and raw, non-blocking input.
#pragma once

#include <cstdint>

namespace pel {

// Rows and columns count from 1.
class Console {
 public:
  virtual void clear_screen() = 0;
  virtual void set_cursor(int row, int column) = 0;
  // Writes the text at the cursor, then moves to column 1 of the next row.
  virtual void print_line(const char* text) = 0;
  // Consumes one waiting key press, its text NUL-terminated in text; false when
  // no key is waiting. Returns at once.
  virtual bool read_key(char* text, int capacity) = 0;
  // Grows by one with every key press noticed, read or not.
  virtual uint32_t key_presses() = 0;
  // A plain wait.
  virtual void pause(int ms) = 0;
  // One line on the error stream, apart from the screen.
  virtual void print_error(const char* text) = 0;

 protected:
  ~Console() = default;
};

// The console's sleep: a wait of 100 ms or more goes in steps of 50 ms and ends
// at the next step once a key has been pressed since it began; the key stays
// unread. Shorter waits are plain.
void console_sleep(Console& console, int ms);

// A close request (hang-up or terminate) reads as this key.
inline constexpr const char* kCloseRequestKey = "\x04";

// The process's terminal. open() makes standard input raw and non-blocking when
// it is a terminal and arms the signals; the terminal is restored by close(), at
// exit, and on every signal that ends or suspends the process. A hang-up or a
// terminate request reads as a key press. When standard input is not a terminal
// no key is ever read, so only a signal ends the wait for one.
class TerminalConsole final : public Console {
 public:
  void open();
  void close();

  void clear_screen() override;
  void set_cursor(int row, int column) override;
  void print_line(const char* text) override;
  bool read_key(char* text, int capacity) override;
  uint32_t key_presses() override;
  void pause(int ms) override;
  void print_error(const char* text) override;

 private:
  void poll_input();
  // Sends the cursor move set_cursor asked for, if it is not sent yet.
  void send_cursor();

  static constexpr int kPendingBytes = 256;
  bool keys_from_stdin_ = false;
  uint32_t presses_ = 0;
  uint32_t close_requests_seen_ = 0;
  uint32_t close_requests_read_ = 0;
  int pending_length_ = 0;
  char pending_[kPendingBytes] = {};
  // The cursor move not sent yet (row 0: none).
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  // The last line drawn at a set position, while nothing else has been sent
  // since (row 0: none).
  int drawn_row_ = 0;
  int drawn_column_ = 0;
  int drawn_suspensions_ = 0;
  char drawn_[64] = {};
};

}  // namespace pel

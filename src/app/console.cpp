#include "app/console.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pel {

namespace {

constexpr int kStepMs = 50;
constexpr int kSteppedFromMs = 100;

constexpr char kClear[] = "\x1b[2J";
constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";

// Shared with the signal handlers, so only what they may touch safely.
termios saved_termios;
volatile sig_atomic_t terminal_raw = 0;
volatile sig_atomic_t cursor_hidden = 0;
volatile sig_atomic_t close_requests = 0;
// Counts the times the process was suspended: the shell writes on the terminal
// meanwhile, so what was drawn before cannot be taken as still there.
volatile sig_atomic_t suspensions = 0;
bool exit_hook_armed = false;

void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Async-signal-safe: termios and write only.
void restore_terminal() {
  if (terminal_raw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    terminal_raw = 0;
  }
  if (cursor_hidden) {
    write_all(STDOUT_FILENO, kShowCursor, sizeof kShowCursor - 1);
    cursor_hidden = 0;
  }
}

// Keys arrive one by one without echo; a read returns at once. ISIG stays on, so
// Ctrl+C still interrupts.
void enter_raw() {
  termios raw = saved_termios;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) terminal_raw = 1;
}

void hide_cursor() {
  write_all(STDOUT_FILENO, kHideCursor, sizeof kHideCursor - 1);
  cursor_hidden = 1;
}

void on_close_request(int) { close_requests = close_requests + 1; }

// Every signal whose default action ends the process, other than the close
// requests (hang-up and terminate, which read as a key) and SIGPIPE (ignored, so
// that output into a closed pipe does not end the music). Each restores the
// terminal and then ends the process as the default action would. The real-time
// signals, which also end it by default, are added from SIGRTMIN to SIGRTMAX.
constexpr int kEndingSignals[] = {
    SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGSYS, SIGTRAP,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Faults: their handlers are installed whatever was inherited, since ignoring
// them is no defence (the faulting instruction would run again).
constexpr int kFaultSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Interrupt, quit, the other ending signals and faults end the process at once,
// with the terminal restored.
void on_fatal(int signal_number) {
  restore_terminal();
  raise(signal_number);  // the handler was reset, so this is the default action
}

void install(int signal_number, void (*handler)(int), int flags);

// Suspension hands the terminal back as it was; continuing takes it again.
void on_suspend(int) {
  const int saved_errno = errno;
  const bool was_raw = terminal_raw;
  const bool was_hidden = cursor_hidden;
  restore_terminal();
  signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTSTP);
  suspensions = suspensions + 1;
  install(SIGTSTP, on_suspend, 0);
  if (was_raw) enter_raw();
  if (was_hidden) hide_cursor();
  errno = saved_errno;
}

void install(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal_number, &action, nullptr);
}

// A signal ignored by whoever started the player (nohup, a shell's background
// job) would not have ended it, so it stays ignored.
void install_unless_ignored(int signal_number, void (*handler)(int), int flags) {
  struct sigaction previous {};
  if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
  install(signal_number, handler, flags);
}

// Bytes of the first key in text: an escape sequence, a UTF-8 character or one byte.
int key_length(const char* text, int length) {
  const auto byte = [&](int i) { return static_cast<unsigned char>(text[i]); };
  if (byte(0) == 0x1b && length >= 2 && (text[1] == '[' || text[1] == 'O')) {
    int i = 2;
    while (i < length && !(byte(i) >= 0x40 && byte(i) <= 0x7e)) ++i;
    return i < length ? i + 1 : length;
  }
  int n = 1;
  if (byte(0) >= 0xf0) {
    n = 4;
  } else if (byte(0) >= 0xe0) {
    n = 3;
  } else if (byte(0) >= 0xc0) {
    n = 2;
  }
  return n < length ? n : length;
}

}  // namespace

void console_sleep(Console& console, int ms) {
  if (ms < kSteppedFromMs) {
    console.pause(ms);
    return;
  }
  const uint32_t presses = console.key_presses();
  for (int left = ms; left > 0; left -= kStepMs) {
    console.pause(left < kStepMs ? left : kStepMs);
    if (console.key_presses() != presses) return;
  }
}

void TerminalConsole::open() {
  // Only a terminal we are in the foreground of: a background job that touched it
  // would be stopped by the terminal's job control.
  keys_from_stdin_ = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp() &&
                     tcgetattr(STDIN_FILENO, &saved_termios) == 0;
  if (keys_from_stdin_) enter_raw();
  if (isatty(STDOUT_FILENO)) hide_cursor();
  if (!exit_hook_armed) {
    std::atexit(restore_terminal);
    exit_hook_armed = true;
  }
  install(SIGHUP, on_close_request, 0);
  install(SIGTERM, on_close_request, 0);
  for (int s : kEndingSignals) install_unless_ignored(s, on_fatal, SA_RESETHAND);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install_unless_ignored(s, on_fatal, SA_RESETHAND);
  for (int s : kFaultSignals) install(s, on_fatal, SA_RESETHAND);
  install(SIGTSTP, on_suspend, 0);
  // Output into a closed pipe must not end the process with the terminal raw.
  install(SIGPIPE, SIG_IGN, 0);
  presses_ = 0;
  close_requests_seen_ = close_requests_read_ = static_cast<uint32_t>(close_requests);
  pending_length_ = 0;
  cursor_row_ = 0;
  drawn_row_ = 0;
}

void TerminalConsole::close() {
  send_cursor();
  std::fflush(stdout);
  restore_terminal();
}

void TerminalConsole::send_cursor() {
  if (cursor_row_ == 0) return;
  std::printf("\x1b[%d;%dH", cursor_row_, cursor_column_);
  cursor_row_ = 0;
}

void TerminalConsole::clear_screen() {
  send_cursor();
  std::fputs(kClear, stdout);
  std::fflush(stdout);
  drawn_row_ = 0;
}

// The move is sent with the text that follows, so a redraw reaches the terminal
// in one write.
void TerminalConsole::set_cursor(int row, int column) {
  cursor_row_ = row;
  cursor_column_ = column;
}

// A line drawn where the same line was drawn last, with nothing sent since, is
// already on the screen with the cursor after it: sending it again would change
// nothing, so it is not sent. The spinner redraws many times per step.
void TerminalConsole::print_line(const char* text) {
  const size_t length = std::strlen(text);
  const int seen_suspensions = static_cast<int>(suspensions);
  if (cursor_row_ != 0 && drawn_row_ == cursor_row_ && drawn_column_ == cursor_column_ &&
      drawn_suspensions_ == seen_suspensions && std::strcmp(drawn_, text) == 0) {
    cursor_row_ = 0;
    return;
  }
  const int row = cursor_row_, column = cursor_column_;
  send_cursor();
  std::fputs(text, stdout);
  std::fputs("\r\n", stdout);
  std::fflush(stdout);
  drawn_row_ = 0;
  if (row != 0 && length < sizeof drawn_) {
    std::memcpy(drawn_, text, length + 1);
    drawn_row_ = row;
    drawn_column_ = column;
    drawn_suspensions_ = seen_suspensions;
  }
}

void TerminalConsole::poll_input() {
  const uint32_t requests = static_cast<uint32_t>(close_requests);
  presses_ += requests - close_requests_seen_;
  close_requests_seen_ = requests;
  if (!keys_from_stdin_) return;
  for (;;) {
    char scratch[64];
    char* into = pending_ + pending_length_;
    size_t room = static_cast<size_t>(kPendingBytes - pending_length_);
    if (room == 0) {
      // A flood of keys: the excess is noticed but dropped.
      into = scratch;
      room = sizeof scratch;
    }
    const ssize_t n = read(STDIN_FILENO, into, room);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    ++presses_;
    if (into != scratch) pending_length_ += static_cast<int>(n);
  }
}

bool TerminalConsole::read_key(char* text, int capacity) {
  poll_input();
  if (close_requests_read_ != close_requests_seen_) {
    ++close_requests_read_;
    std::snprintf(text, static_cast<size_t>(capacity), "%s", kCloseRequestKey);
    return true;
  }
  if (pending_length_ == 0) return false;
  const int length = key_length(pending_, pending_length_);
  const int copied = length < capacity - 1 ? length : capacity - 1;
  std::memcpy(text, pending_, static_cast<size_t>(copied));
  text[copied] = '\0';
  pending_length_ -= length;
  std::memmove(pending_, pending_ + length, static_cast<size_t>(pending_length_));
  return true;
}

uint32_t TerminalConsole::key_presses() {
  poll_input();
  return presses_;
}

// Sleeps the full time through stray signals, but not past a close request.
void TerminalConsole::pause(int ms) {
  const sig_atomic_t requests = close_requests;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    if (close_requests != requests) return;
  }
}

void TerminalConsole::print_error(const char* text) {
  send_cursor();
  std::fflush(stdout);
  drawn_row_ = 0;
  std::fputs(text, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

}  // namespace pel

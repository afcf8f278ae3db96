// What the terminal console sends: a cursor move goes out with the line after
// it, and a line redrawn unchanged where it already stands is not sent again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "app/console.h"

namespace pel {
namespace {

// Standard output into a pipe for the test's lifetime.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    dup2(fds_[1], STDOUT_FILENO);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything sent since the last call.
  std::string take() {
    std::fflush(stdout);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

TEST(TerminalConsole, UnchangedRedrawsAreNotSentAndAnythingElseSendsThemAgain) {
  CapturedStdout out;
  TerminalConsole console;
  console.open();
  out.take();

  console.set_cursor(10, 1);
  console.print_line("|");
  EXPECT_EQ(out.take(), "\x1b[10;1H|\r\n");
  console.set_cursor(10, 1);
  console.print_line("|");
  EXPECT_EQ(out.take(), "") << "the same line where it already is";
  console.set_cursor(10, 1);
  console.print_line("/");
  EXPECT_EQ(out.take(), "\x1b[10;1H/\r\n");
  console.set_cursor(12, 1);
  console.print_line("/");
  EXPECT_EQ(out.take(), "\x1b[12;1H/\r\n") << "the same line elsewhere";

  // Other output in between: the redraw goes out again.
  console.print_line("Music Stopped");
  EXPECT_EQ(out.take(), "Music Stopped\r\n");
  console.set_cursor(12, 1);
  console.print_line("/");
  EXPECT_EQ(out.take(), "\x1b[12;1H/\r\n");
  console.clear_screen();
  console.set_cursor(12, 1);
  console.print_line("/");
  EXPECT_EQ(out.take(), "\x1b[2J\x1b[12;1H/\r\n");

  // A move with no line after it is sent before other output.
  console.set_cursor(11, 1);
  console.clear_screen();
  EXPECT_EQ(out.take(), "\x1b[11;1H\x1b[2J");
  console.close();
}

}  // namespace
}  // namespace pel

"""Runs a program on a pseudo-terminal of its own, as from an interactive shell,
and reads back what it drew."""

import fcntl
import os
import re
import select
import subprocess
import sys
import termios
import time

from sound_server import die_with_parent


class PtySession:
    """The program gets the terminal as its controlling terminal, so typed control
    keys raise signals as they would at a console. The test keeps the terminal's
    slave side open, to see its modes after the program has gone."""

    def __init__(self, argv, env, stderr=subprocess.PIPE):
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        self.initial_lflag = attrs[3]
        self.output = b""
        slave = self.slave

        def take_terminal():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            die_with_parent()

        self.process = subprocess.Popen(
            argv, env=env, stdin=slave, stdout=slave, stderr=stderr,
            start_new_session=True, preexec_fn=take_terminal, close_fds=True)

    def read(self, seconds):
        """Collects output for the given time."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.master], [], [], min(left, 0.05))
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    return

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while text not in self.output:
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.read(0.1)
                return text in self.output
            self.read(0.05)
        return True

    def type(self, data):
        os.write(self.master, data)

    def finish(self, seconds):
        """Waits for the program to end, reading what it still writes; its exit
        status, or None if it is still running."""
        deadline = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < deadline:
            self.read(0.05)
        self.read(0.1)
        return self.process.poll()

    def terminal_restored(self):
        lflag = termios.tcgetattr(self.slave)[3]
        wanted = termios.ICANON | termios.ECHO
        return (lflag & wanted) == (self.initial_lflag & wanted)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def screen(output, rows=24, columns=80):
    """Replays clear-screen, cursor moves, CR and LF onto a grid of rows."""
    grid = [[" "] * columns for _ in range(rows)]
    row = col = 0
    text = output.decode("utf-8", "replace")
    for m in re.finditer(r"\x1b\[([0-9;?]*)([A-Za-z])|(.)", text, re.S):
        if m.group(3) is None:
            args, cmd = m.group(1), m.group(2)
            if cmd == "J" and args == "2":
                grid = [[" "] * columns for _ in range(rows)]
            elif cmd == "H":
                parts = (args or "1;1").split(";")
                row, col = int(parts[0] or 1) - 1, int(parts[1] or 1) - 1
            continue
        ch = m.group(3)
        if ch == "\r":
            col = 0
        elif ch == "\n":
            row += 1
        elif ch >= " " and row < rows and col < columns:
            grid[row][col] = ch
            col += 1
    return ["".join(r).rstrip() for r in grid]


def spinner_draws(output, row=10):
    """The characters drawn at column 1 of the spinner's row, in order."""
    return re.findall(rb"\x1b\[%d;1H(.)\r" % row, output)


def check(condition, message):
    """Fails the script's test with message unless condition holds."""
    if not condition:
        raise AssertionError(message)


def run_test(main):
    """Runs a script's main as its test: the exit status is main's, or 1 with
    the failed check's message."""
    try:
        sys.exit(main())
    except AssertionError as e:
        print("FAIL:", e)
        sys.exit(1)

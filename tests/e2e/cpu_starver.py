"""Runs a program starved of CPU time, as a loaded machine starves a player:

    python3 cpu_starver.py CORE DELAY SECONDS HOGS PROGRAM [ARG...]

HOGS busy loops start DELAY seconds from now and spin for SECONDS, all on CPU
CORE; then the program itself takes the process's place on that core at nice 19,
without the privilege to raise its threads' priority again. The loops are its
children, so they belong to its session: where the kernel shares CPU time out
between sessions first, loops in another session would not starve it. Each loop
ends on its own, or with the program."""

import ctypes
import os
import resource
import sys
import time

PR_SET_PDEATHSIG = 1
PR_CAPBSET_DROP = 24
CAP_SYS_NICE = 23


def hog(start, seconds):
    time.sleep(max(0.0, start - time.monotonic()))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
    os._exit(0)


def main():
    core, delay, seconds, hogs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    argv = sys.argv[5:]
    libc = ctypes.CDLL(None, use_errno=True)
    os.sched_setaffinity(0, {core})
    start = time.monotonic() + delay
    for _ in range(hogs):
        if os.fork() == 0:
            libc.prctl(PR_SET_PDEATHSIG, 9)
            hog(start, seconds)
    # As root, no real-time or negative nice for the program's threads: it runs
    # as an ordinary user's program would. Unprivileged, this fails and need not.
    libc.prctl(PR_CAPBSET_DROP, CAP_SYS_NICE)
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))
    resource.setrlimit(resource.RLIMIT_NICE, (0, 0))
    os.nice(19)
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs a command on a terminal of its own (a pseudo-terminal) as a user at a keyboard would:
waits for each prompt, then types its answer (a control character such as Ctrl-C included: the
terminal turns it into the signal, as a real one does). Prints what the command showed, then a
line "exit=N" (N is 128 + the signal for a command that a signal ended, as a shell reports it)
and a line "stty: ..." with the terminal's settings after the command ended, as `stty -a` tells
them.

usage: on_terminal.py [--step PROMPT ANSWER]... -- COMMAND...
ANSWER takes the escapes \\n, \\r and \\x03 (Ctrl-C).
"""
import os
import pty
import select
import subprocess
import sys
import time

TIMEOUT_SECONDS = 30


def main():
    args = sys.argv[1:]
    steps = []
    while args and args[0] == "--step":
        steps.append((args[1].encode(), args[2].encode().decode("unicode_escape").encode()))
        args = args[3:]
    if not args or args[0] != "--":
        sys.exit(__doc__)
    command = args[1:]

    master, slave = pty.openpty()
    process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                               start_new_session=True,
                               preexec_fn=lambda: __import__("fcntl").ioctl(
                                   0, __import__("termios").TIOCSCTTY, 0))
    shown = b""
    deadline = time.monotonic() + TIMEOUT_SECONDS

    def read_some(wait):
        nonlocal shown
        ready, _, _ = select.select([master], [], [], wait)
        if ready:
            try:
                shown += os.read(master, 4096)
            except OSError:
                pass

    for prompt, answer in steps:
        while prompt not in shown and process.poll() is None and time.monotonic() < deadline:
            read_some(0.1)
        if prompt not in shown:
            break
        # The command is at its prompt; give it a moment to wait for input there.
        time.sleep(0.2)
        os.write(master, answer)
    while process.poll() is None and time.monotonic() < deadline:
        read_some(0.1)
    if process.poll() is None:
        process.kill()
    read_some(0)
    status = process.wait()
    settings = subprocess.run(["stty", "-a"], stdin=slave, capture_output=True, text=True)
    sys.stdout.write(shown.decode(errors="replace"))
    print()
    print("exit=%d" % (128 - status if status < 0 else status))
    print("stty: " + " ".join(settings.stdout.split()))


if __name__ == "__main__":
    main()

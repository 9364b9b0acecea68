#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal and types one line into it once the
terminal's echo is off (or after 10 s), then prints everything the terminal
showed. The line comes from the environment variable PTY_LINE.

usage: pty_line.py PROGRAM [ARG]...
"""
import os
import pty
import sys
import termios
import time

line = os.environ.pop("PTY_LINE", "").encode() + b"\n"
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    if not termios.tcgetattr(fd)[3] & termios.ECHO:
        break
    time.sleep(0.01)
os.write(fd, line)
shown = b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(shown)
sys.exit(os.waitstatus_to_exitcode(status))

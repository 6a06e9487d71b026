#!/usr/bin/env python3
# Stands in for `claude` on the daemon's PATH and records every byte the real
# CLI writes: it starts the real CLI (WM_RELAY_REAL) in a pseudo-terminal of
# its own, as large as the one the daemon gave it, passes the daemon's keys
# through unchanged and the CLI's output back, and appends the output to
# WM_RELAY_DIR/<pid>.raw (with <pid>.times: the offset and time of each read).
# Used to record fixtures of the real CLI as the daemon drives it.
import ctypes
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios
import time
import tty

real = os.environ.get("WM_RELAY_REAL")
out_dir = os.environ.get("WM_RELAY_DIR")
if not real or not out_dir:
    sys.stderr.write("record-cli-relay: set WM_RELAY_REAL and WM_RELAY_DIR\n")
    sys.exit(2)

size = b"\0" * 8
try:
    size = fcntl.ioctl(0, termios.TIOCGWINSZ, size)
except OSError:
    size = struct.pack("HHHH", 50, 200, 0, 0)

pid, master = pty.fork()
if pid == 0:
    # Dies with the relay, as the CLI dies with the daemon.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)
    os.execv(real, [real] + sys.argv[1:])

fcntl.ioctl(master, termios.TIOCSWINSZ, size)
try:
    tty.setraw(0)
except termios.error:
    pass

os.makedirs(out_dir, exist_ok=True)
raw = open(os.path.join(out_dir, f"{os.getpid()}.raw"), "wb", buffering=0)
times = open(os.path.join(out_dir, f"{os.getpid()}.times"), "w", buffering=1)
start = time.monotonic()
offset = 0


def end(code):
    # The CLI ends on a hang-up as it would with the daemon's terminal gone;
    # killed at once instead, it would count a failed start of its
    # full-screen view and, after a few, draw without it in this HOME.
    try:
        os.killpg(pid, signal.SIGHUP)
    except OSError:
        pass
    for _ in range(150):
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                break
        except ChildProcessError:
            break
        time.sleep(0.1)
    sys.exit(code)


signal.signal(signal.SIGHUP, lambda *_: end(129))
signal.signal(signal.SIGTERM, lambda *_: end(143))

while True:
    try:
        ready, _, _ = select.select([0, master], [], [])
    except InterruptedError:
        continue
    if 0 in ready:
        try:
            data = os.read(0, 65536)
        except OSError:
            data = b""
        if not data:
            end(0)
        os.write(master, data)
    if master in ready:
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""
        if not data:
            _, status = os.waitpid(pid, 0)
            sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
        raw.write(data)
        times.write(f"{offset} {time.monotonic() - start:.6f}\n")
        offset += len(data)
        view = memoryview(data)
        while view:
            n = os.write(1, view)
            view = view[n:]

#!/usr/bin/python3
# A language server stand-in for the tests and the benchmark. It reads framed
# messages; a JSON object body is a list of actions, run in key order:
#   "stdout": text   written raw (each character one byte, U+0000 to U+00FF)
#   "stderr": [text] written raw, one line each
#   "info": any      answers {"cwd", "args", "pid"} framed
#   "hang": any      stops reading its input, for good
#   "exit": n        ends with status n
# Any other body is echoed back framed.
import json
import os
import sys
import time

stdin, stdout, stderr = sys.stdin.buffer, sys.stdout.buffer, sys.stderr.buffer


def framed(body):
    stdout.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    stdout.flush()


def read_message():
    length = None
    while True:
        line = stdin.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return stdin.read(length)


def run(body):
    try:
        actions = json.loads(body)
    except ValueError:
        actions = None
    known = ("stdout", "stderr", "info", "hang", "exit")
    if not isinstance(actions, dict) or not any(key in actions for key in known):
        framed(body)
        return
    for key, value in actions.items():
        if key == "stdout":
            stdout.write(value.encode("latin-1"))
            stdout.flush()
        elif key == "stderr":
            for line in value:
                stderr.write(line.encode("latin-1") + b"\n")
            stderr.flush()
        elif key == "info":
            info = {"cwd": os.getcwd(), "args": sys.argv[1:], "pid": os.getpid()}
            framed(json.dumps(info).encode())
        elif key == "hang":
            while True:
                time.sleep(60)
        elif key == "exit":
            # No interpreter shutdown: the process ends at once, and writes to it
            # fail as soon as the kernel has released its standard input.
            stdout.flush()
            stderr.flush()
            os._exit(value)


while (message := read_message()) is not None:
    run(message)

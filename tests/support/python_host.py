#!/usr/bin/python3
"""Runs the cross-check scripts for one test process, one run after another,
in this one interpreter: starting python3 and importing a script's modules
cost far more than most checks, and a test binary runs the same scripts
dozens of times.

Each run behaves as `python3 SCRIPT ARG... < INPUT` started by the test:
the test's working directory and environment, sys.argv, sys.path led by the
script's folder, stdin holding INPUT, stdout captured, a fresh namespace as
__main__ and the warning filters put back afterwards. An uncaught exception
prints its traceback to stderr and gives status 1, sys.exit its own status.
Modules a script imports stay loaded from one run to the next, as none of
them keeps state that a run changes.

The test talks on descriptor 3, each field a decimal length, a newline and
that many bytes:
    request:  CWD  ENVCOUNT  NAME=VALUE...  SCRIPT  ARGCOUNT  ARG...  INPUT
    answer:   STATUS  OUTPUT
End of file on descriptor 3 ends this process.
"""

import builtins
import io
import os
import sys
import time
import traceback
import warnings

CHANNEL_FD = 3


class KeptBytes(io.BytesIO):
    """Survives a script closing sys.stdout, so its output can still be sent."""

    def close(self):
        pass


def read_field(channel):
    line = channel.readline()
    if not line:
        raise EOFError
    n = int(line)
    data = channel.read(n)
    if len(data) != n:
        raise EOFError
    return data


def write_field(channel, data):
    channel.write(b"%d\n" % len(data))
    channel.write(data)


def exit_status(code):
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


class Host:
    def __init__(self):
        self.code = {}  # script path: (mtime, code object)
        self.base_path = sys.path[1:]  # without the folder of this file
        self.in_enc = (sys.__stdin__.encoding, sys.__stdin__.errors)
        self.out_enc = (sys.__stdout__.encoding, sys.__stdout__.errors)

    def compiled(self, path):
        mtime = os.stat(path).st_mtime_ns
        kept = self.code.get(path)
        if kept is None or kept[0] != mtime:
            with open(path, "rb") as f:
                kept = (mtime, compile(f.read(), path, "exec"))
            self.code[path] = kept
        return kept[1]

    def run(self, path, args, data):
        stdin = io.TextIOWrapper(io.BytesIO(data), encoding=self.in_enc[0], errors=self.in_enc[1], newline="\n")
        raw = KeptBytes()
        stdout = io.TextIOWrapper(raw, encoding=self.out_enc[0], errors=self.out_enc[1], newline="\n")
        sys.stdin, sys.stdout = stdin, stdout
        sys.argv = [path] + args
        sys.path[:] = [os.path.dirname(path)] + self.base_path
        status = 0
        try:
            with warnings.catch_warnings():
                code = self.compiled(path)
                exec(code, {"__name__": "__main__", "__file__": path, "__builtins__": builtins, "__cached__": None})
        except SystemExit as e:
            status = exit_status(e.code)
        except BaseException as e:  # noqa: B036  (whatever a script raises ends only its run)
            traceback.print_exception(type(e), e, e.__traceback__.tb_next)  # without this file's frame
            status = 1
        try:
            stdout.flush()
        except (ValueError, OSError):
            pass
        sys.stdin, sys.stdout = sys.__stdin__, sys.__stdout__
        sys.stderr.flush()
        return status, raw.getvalue()

    def serve(self, channel_in, channel_out):
        while True:
            try:
                cwd = read_field(channel_in)
                env = [read_field(channel_in) for _ in range(int(read_field(channel_in)))]
                path = read_field(channel_in)
                args = [read_field(channel_in) for _ in range(int(read_field(channel_in)))]
                data = read_field(channel_in)
            except EOFError:
                return
            os.chdir(cwd)
            os.environb.clear()
            # an entry without a name (putenv takes anything) is no variable
            os.environb.update(kv.split(b"=", 1) for kv in env if kv.find(b"=") > 0)
            time.tzset()
            status, out = self.run(os.fsdecode(path), [os.fsdecode(a) for a in args], data)
            os.chdir("/")  # holding no folder of the test's between runs
            write_field(channel_out, b"%d" % status)
            write_field(channel_out, out)
            channel_out.flush()


def main():
    channel_in = os.fdopen(CHANNEL_FD, "rb")
    channel_out = os.fdopen(os.dup(CHANNEL_FD), "wb")
    Host().serve(channel_in, channel_out)


if __name__ == "__main__":
    main()

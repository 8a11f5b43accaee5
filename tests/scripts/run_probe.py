#!/usr/bin/python3
"""Tells what one run of a script sees, for the tests of run_python: its
arguments, working directory, the variable QV_PROBE, its stdin (newlines as
"|"), whether a global of an earlier run is still there and the process
that started the one running it. Then
`exit N` as the first arguments ends it with status N, `raise` with an
uncaught exception."""
import os
import sys

print("args=" + ",".join(sys.argv[1:]))
print("cwd=" + os.getcwd())
print("env=" + os.environ.get("QV_PROBE", "-"))
print("stdin=" + sys.stdin.read().replace("\n", "|"))
print("seen=" + str("earlier_run" in globals()))
print("parent=" + str(os.getppid()))
earlier_run = True
if sys.argv[1:2] == ["exit"]:
    sys.exit(int(sys.argv[2]))
if sys.argv[1:2] == ["raise"]:
    raise RuntimeError("asked to")

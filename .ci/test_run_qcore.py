#!/usr/bin/env python3
"""Runs scripts/run ARGS... with stand-ins for cmake and qcore and checks that its standard output
is qcore's alone, whatever the build prints, so that `scripts/run catalogue > file` is JSON."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "run")

# cmake as it behaves: the configure step and ninja print their lines on standard output.
# The build's exit status is STUB_BUILD_STATUS.
CMAKE = """#!/bin/sh
if [ "$1" != --build ]; then echo "-- Configuring done"; exit 0; fi
echo "[1/2] Building CXX object tools/qcore/CMakeFiles/qcore.dir/main.cpp.o"
echo "[2/2] Linking CXX executable tools/qcore/qcore"
exit ${STUB_BUILD_STATUS:-0}
"""

# qcore that prints its arguments as one JSON array.
QCORE = """#!/usr/bin/env python3
import json, sys
print(json.dumps(sys.argv[1:]))
"""

CASES = [
    # (name, arguments, the build's exit status, expected exit status, expected standard output)
    ("one command", ["catalogue"], 0, 0, '["catalogue"]\n'),
    ("a command with options", ["snapshot-sample", "--pretty"], 0, 0, '["snapshot-sample", "--pretty"]\n'),
    ("a failed build runs nothing", ["catalogue"], 1, 1, ""),
]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, 0o755)


def run_case(args, build_status):
    with tempfile.TemporaryDirectory() as work:
        write(os.path.join(work, "bin", "cmake"), CMAKE)
        build = os.path.join(work, "build")
        write(os.path.join(build, "tools", "qcore", "qcore"), QCORE)
        env = dict(os.environ, PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"],
                   QUARNELITH_BUILD_DIR=build, STUB_BUILD_STATUS=str(build_status))
        return subprocess.run([SCRIPT, *args], env=env, capture_output=True, text=True, check=False)


def main():
    failed = 0
    for name, args, build_status, status, stdout in CASES:
        done = run_case(args, build_status)
        problems = []
        if done.returncode != status:
            problems.append(f"exit status {done.returncode}, expected {status}")
        if done.stdout != stdout:
            problems.append(f"standard output {done.stdout!r}, expected {stdout!r}")
        if "Linking CXX executable" not in done.stderr:
            problems.append(f"the build's lines are not on standard error: {done.stderr!r}")
        print(f"{'FAIL' if problems else 'ok  '} {name}" + "".join(f"\n     {p}" for p in problems))
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

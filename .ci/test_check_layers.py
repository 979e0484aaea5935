#!/usr/bin/env python3
"""Runs .ci/check-layers over small core trees made for each case and checks its verdict."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

# Every case starts from this tree: an engine over install over http, a private header of
# install's used by its own source, and a foundation header.
BASE = {
    "include/quarnelith/error.hpp": "",
    "include/quarnelith/http.hpp": '#include "quarnelith/error.hpp"\n',
    "include/quarnelith/install/build.hpp": '#include "quarnelith/http.hpp"\n',
    "include/quarnelith/engine.hpp": '#include "quarnelith/install/build.hpp"\n',
    "src/install/transfer.hpp": '#include "quarnelith/error.hpp"\n',
    "src/install/build.cpp": '#include "transfer.hpp"\n#include "quarnelith/install/build.hpp"\n',
    "src/engine/setup.cpp": '#include "quarnelith/engine.hpp"\n',
    "src/remote_status.cpp": '#include "quarnelith/http.hpp"\n',
}

CASES = [
    # (name, files added or replaced, exit status, text the verdict must hold)
    ("layered tree passes", {}, 0, "no cycle, none upward"),
    ("upward include", {"src/http.cpp": '#include "quarnelith/engine.hpp"\n'}, 1,
     "upward: http (layer 2) -> engine (layer 6): src/http.cpp includes quarnelith/engine.hpp"),
    ("cycle inside one layer",
     {"include/quarnelith/trust.hpp": '#include "quarnelith/state.hpp"\n',
      "include/quarnelith/state.hpp": '#include "quarnelith/trust.hpp"\n'}, 1, "cycle among state, trust"),
    ("another module's private header",
     {"src/engine/reuse.cpp": '#include "../install/transfer.hpp"\n'}, 1,
     "src/engine/reuse.cpp: includes ../install/transfer.hpp, a private header of 'install'"),
    ("module without a layer", {"src/shell.cpp": '#include "quarnelith/error.hpp"\n'}, 1,
     "module 'shell' has no layer"),
    ("an include inside a comment is not read", {"src/json.cpp": '// #include "quarnelith/http.hpp"\n'}, 0, ""),
]


def run_case(files):
    with tempfile.TemporaryDirectory() as core:
        for rel, text in {**BASE, **files}.items():
            path = os.path.join(core, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, core], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = 0
    for name, files, status, expected in CASES:
        code, output = run_case(files)
        if code != status or expected not in output:
            failures += 1
            print(f"FAIL {name}: exit {code} (want {status}), output:\n{output}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

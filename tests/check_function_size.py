#!/usr/bin/env python3
"""No function of the engine's service, cycles, gateway client and program pieces runs past 60 lines.

clang-tidy's readability-function-size on every .cpp of those folders, with the build's compile
commands; any warning fails.
"""
import concurrent.futures
import os
import pathlib
import subprocess
import sys

FOLDERS = ["app", "cycle", "service", "gateway"]
MAX_LINES = 60

clang_tidy, build, src = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
config = ("{Checks: '-*,readability-function-size', CheckOptions: "
          f"[{{key: readability-function-size.LineThreshold, value: {MAX_LINES}}}]}}")
files = sorted(str(p) for folder in FOLDERS for p in (src / folder).glob("*.cpp"))


def check(path):
    run = subprocess.run([clang_tidy, "-p", build, "--quiet", f"--config={config}", path],
                         capture_output=True, text=True)
    # A file clang-tidy cannot read is a fault too: its functions went unchecked.
    return [line for line in (run.stdout + run.stderr).splitlines() if "warning:" in line or "error:" in line]


with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    faults = sorted({line for lines in pool.map(check, files) for line in lines})
for line in faults:
    print(line)
print(f"{len(files)} files read; {len(faults)} functions past {MAX_LINES} lines or files unread")
sys.exit(1 if faults else 0)

#!/usr/bin/env python3
"""Reads the objects of -c with OUTPUT json back with Python's json module.

Runs the built program's -i -c on the example bus of DS18B20 clones
(examples/clones.bus) with OUTPUT json, once onto standard output and
once into a -l file (which must hold nothing but the objects, the table
then going to standard output), and checks every object's fields and
each family's verdict.

    parse_check.py PROGRAM SOURCE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM = sys.argv[1]
BUS = os.path.join(sys.argv[2], "examples", "clones.bus")

# The ROM code of each chip of the example bus, and what the check says.
EXPECTED = {
    "283F9A210B0000E3": ("genuine", None),
    "28616412000000DB": ("genuine", None),
    "28AA3C514E17247A": ("clone", "B1"),
    "28FF7B3C611603A5": ("clone", "B2"),
    "28FF641E0F8C5AF3": ("clone", "C"),
    "285B1A79970703EC": ("clone", "D2"),
    "28005D8A23190237": ("clone", "E"),
    "289C3A450A110196": ("clone", "F"),
    "28E35F8D2CA177AE": ("clone", "G"),
    "284D0B92E63FC561": ("clone", "H"),
}

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def check_objects(where, lines):
    check(where + ": objects", len(lines), len(EXPECTED))
    for line in lines:
        obj = json.loads(line)
        rom = obj.get("rom")
        verdict, family = EXPECTED.get(rom, (None, None))
        check(where + " " + str(rom) + " verdict", obj.get("verdict"), verdict)
        check(where + " " + str(rom) + " family", obj.get("family"), family)
        check(where + " " + str(rom) + " sensor", isinstance(obj.get("sensor"), int), True)
        tests = obj.get("tests")
        check(where + " " + str(rom) + " tests", isinstance(tests, list) and len(tests) > 0, True)
        for test in tests or []:
            check(where + " test fields", sorted(k for k in test if k != "hint"),
                  ["expected", "measured", "name", "passed"])
            check(where + " passed", test["passed"] in (True, False, None), True)


def main():
    folder = tempfile.mkdtemp(prefix="quillmar-check-")
    try:
        shutil.copy(BUS, os.path.join(folder, "test.bus"))
        with open(os.path.join(folder, "quillmar.cfg"), "w") as f:
            f.write("TTY 1\nFAMILIES 40\nOUTPUT json\n")
        env = {"PATH": "/usr/bin:/bin", "QUILLMAR_COM1": "sim:test.bus", "TZ": "UTC0", "LC_ALL": "C"}
        done = subprocess.run([PROGRAM, "-s1", "-i", "-c"], cwd=folder, env=env, capture_output=True, timeout=120)
        check("exit status", done.returncode, 0)
        lines = [l for l in done.stdout.decode("utf-8").splitlines() if l.startswith("{")]
        check_objects("standard output", lines)

        log = os.path.join(folder, "check.jsonl")
        done = subprocess.run([PROGRAM, "-c", "-l", log], cwd=folder, env=env, capture_output=True, timeout=120)
        check("exit status", done.returncode, 0)
        with open(log, encoding="utf-8") as f:
            check_objects("log file", f.read().splitlines())
        check("the table on standard output", b"Sensor  ROM code" in done.stdout, True)
    finally:
        shutil.rmtree(folder)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs two builds of quillmar side by side on the same inputs and compares
what each run leaves: standard output, standard error, exit status, and
every file of its folder with its bytes and mode.

Usage: compare_runs.py BASELINE_BUILD CANDIDATE_BUILD [--jobs N] [--kinds K,...]
                       [--only-stdout-files-status] [--tree-from BUILD]
                       [--show N]

Each build folder holds quillmar and quillmar-bus. The runs go through all
three kinds of bus master: the emulated PC's passive adapter
(QUILLMAR_COM1=sim:FILE), a DS2480B (the same bus files with
`adapter ds2480b`), and a simulated kernel w1 tree (quillmar-bus --w1,
FUSE; the baseline's quillmar-bus serves both sides, so that only the
program differs). Every run starts in a fresh folder with the same files.
Exit status 0 when every run matched, 1 otherwise.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def example(relative):
    with open(os.path.join(SOURCE, "examples", relative), encoding="latin-1") as f:
        return f.read()


START = "start 2024-03-05 14:07:00\n"
DEMO = example("demo.bus")
PRESENT_DAY = example("present-day/present-day.bus")
CONVERT_ALL = example("convert-all/convert-all.bus")
HOUSE = example("named/house.bus")

# Buses of the emulated PC: the examples and the faults a bus file can
# name, each small enough for a few hundred runs.
BUSES = {
    "demo": DEMO,
    "present-day": PRESENT_DAY,
    "convert-all": CONVERT_ALL,
    "house": HOUSE,
    "empty": START,
    "bad-crc": DEMO + "bad-crc\n",
    "absent-later": DEMO + "absent resets 12..\n",
    "held-low": DEMO + "holds-slots-low resets 20..40\n",
    "noise": DEMO + "noise 0.002 seed 7\n",
    "unplugged": DEMO + "unplugged resets 6..\n",
    "shorted": DEMO + "short resets 10..30\n",
    "parasite": START + "device 10 5A 3C 21 07 00 00\npower parasite\ntemperature -3.5\n"
    "device 28 A2 D9 84 00 00 02\npower parasite\nresolution 9\ntemperature 85\n",
    "clones": START + "device 28 61 64 12 0D 2F 01\nresolution 9\nclone fixed-byte6\nclone fixed-resolution\n"
    "conversion-time 600\ntemperature 4.3125\ndevice 28 AA 3C 51 4E 17 24\nclone unpollable\ntemperature -0.0625\n"
    "device 28 5B 1A 79 97 07 03\nclone ignores-writes\ntemperature 19.5\n",
}
DS2480B_BUSES = ["demo", "present-day", "convert-all", "empty", "bad-crc", "absent-later", "noise", "parasite",
                 "clones"]
W1_BUSES = {
    "demo": DEMO,
    "present-day": PRESENT_DAY,
    "bad-crc-empty": DEMO + "bad-crc\n",
    "bad-crc-no": "w1 failed-read crc-no\n" + DEMO + "bad-crc\n",
    "no-bulk": "w1 bulk-read missing\n" + PRESENT_DAY,
}

ALL_FAMILIES = "FAMILIES 16 40 34 59 66\n"

# What is added to the list that -i found (or, for "none", no quillmar.cfg).
CONFIGS = {
    "plain": "",
    "convert-all": "CONVERT_ALL 1\n",
    "short-read": "READ_TIME 100\nFAIL_TIME 1\n",
    "log": "LOG day.log\n",
    "csv": "OUTPUT csv\nLOG day.csv\n",
    "json": "OUTPUT json\nLOG day.json\n",
    "influx": "OUTPUT influx\nLOG day.lp\n",
    "keep": "KEEP_NUMBERS 1\n",
    "metrics": "METRICS metrics.prom\n",
    "named": "NAMES\n",  # NAME, OFFSET and RESOLUTION of the first sensor, filled in below
    "broken": "BOGUS 1\n",
    "none": None,
}
W1_CONFIGS = ["plain", "convert-all", "csv", "named", "keep", "none"]
DS2480B_CONFIGS = ["plain", "convert-all", "short-read", "log", "csv", "json", "keep", "named", "none"]

ARGS = [
    ["-s1", "-i"],
    ["-a"],
    ["-a", "-v"],
    ["-t0"],
    ["-t1", "-v"],
    ["-t9"],
    ["-a", "-n3", "-d2"],
    ["-a", "-o2", "-n2", "-d1", "-l", "log.tsv"],
    ["-a", "-o3", "-l", "log.tsv"],
    ["-a", "-l", "day.log"],
    ["-a", "-r100"],
    ["-i", "-l", "kept.log"],
    ["-x"],
    ["-a", "-o7"],
    ["-a", "-l", "no/such/folder/day.log"],
    ["-s2", "-a"],
    ["-a", "-n0"],
    ["-t0", "-n2", "-d-1", "-f0", "-r0"],
]
DS2480B_ARGS = [ARGS[i] for i in (0, 1, 2, 3, 6, 7, 10)]
W1_ARGS = [["-s1", "-i"], ["-a"], ["-a", "-v"], ["-t1"], ["-a", "-o2", "-n2", "-d1", "-l", "log.tsv"]]


def clean_environment():
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("QUILLMAR_") or k.startswith("LC_") or k in ("TZ", "LANG"))}
    env.update({"LC_ALL": "C", "TZ": "UTC0"})
    return env


def run_program(program, folder, args, com1, timeout=120):
    env = clean_environment()
    env["QUILLMAR_COM1"] = com1
    try:
        # The name the program sees is the same for both: messages print it.
        done = subprocess.run(["quillmar"] + args, executable=program, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              start_new_session=True)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        return "timeout", expired.stdout or b"", expired.stderr or b""


def folder_contents(folder, skip=()):
    """Every file below `folder`: relative name -> (type and mode, bytes)."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            if relative in skip or relative.split(os.sep)[0] in skip:
                continue
            st = os.lstat(path)
            data = b""
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            elif stat.S_ISLNK(st.st_mode):
                data = os.readlink(path).encode()
            found[relative] = (oct(st.st_mode), data)
    return found


# Real clocks (the kernel tree's runs) give these their values.
CLOCK_PATTERNS = [
    (re.compile(rb"\b\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\b"), b"<date>"),
    (re.compile(rb"\b\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(Z|[+-]\d\d:?\d\d)?"), b"<date>"),
    (re.compile(rb"\b\d{2}/\d{2}/\d{4} \d\d:\d\d:\d\d\b"), b"<date>"),
    (re.compile(rb"\b\w{3} \d\d \d\d:\d\d:\d\d\b"), b"<date>"),
    (re.compile(rb"\b1[6-9]\d{17}\b"), b"<ns>"),
    (re.compile(rb"\b1[6-9]\d{8}\b"), b"<s>"),
    (re.compile(rb"It took \d+ seconds"), b"It took N seconds"),
]


def without_clock(data):
    for pattern, replacement in CLOCK_PATTERNS:
        data = pattern.sub(replacement, data)
    return data


def outcome(program, files, args, kind, bus_program=None, bus_text=None):
    folder = tempfile.mkdtemp(prefix="quillmar-compare-")
    tree = None
    try:
        for name, text in files.items():
            with open(os.path.join(folder, name), "w", encoding="latin-1") as f:
                f.write(text)
        skip = ()
        if kind == "w1":
            mount = os.path.join(folder, "devices")
            os.mkdir(mount)
            with open(os.path.join(folder, "tree.bus"), "w", encoding="latin-1") as f:
                f.write(bus_text)
            tree = subprocess.Popen([bus_program, "--w1", mount, "--time-scale", "0.01", "tree.bus"], cwd=folder,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
            line = tree.stdout.readline().decode().strip()
            if not line:
                return ("tree not mounted", b"", b"", {})
            com1 = "w1:" + line
            skip = ("devices", "tree.bus")
        else:
            com1 = "sim:test.bus"
        status, out, err = run_program(program, folder, args, com1)
        contents = folder_contents(folder, skip)
        if kind == "w1":
            out, err = without_clock(out), without_clock(err)
            contents = {k: (m, without_clock(d)) for k, (m, d) in contents.items()}
        return (status, out, err, contents)
    finally:
        if tree is not None:
            tree.send_signal(signal.SIGTERM)
            try:
                tree.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(tree.pid, signal.SIGKILL)
                tree.wait()
        shutil.rmtree(folder, ignore_errors=True)


def first_difference(a, b):
    a_lines = a.decode("latin-1").splitlines(keepends=True)
    b_lines = b.decode("latin-1").splitlines(keepends=True)
    for i, (x, y) in enumerate(zip(a_lines, b_lines)):
        if x != y:
            return "line %d: %r | %r" % (i + 1, x, y)
    return "line %d: %r | %r" % (min(len(a_lines), len(b_lines)) + 1, "".join(a_lines[len(b_lines):])[:200],
                                 "".join(b_lines[len(a_lines):])[:200])


def differences(base, cand, with_stderr=True):
    said = []
    names = ["exit status", "stdout", "stderr"]
    for i in range(3 if with_stderr else 2):
        if base[i] != cand[i]:
            detail = "%r | %r" % (base[i], cand[i]) if i == 0 else first_difference(base[i], cand[i])
            said.append("%s: %s" % (names[i], detail))
    for name in sorted(set(base[3]) | set(cand[3])):
        b, c = base[3].get(name), cand[3].get(name)
        if b is None or c is None:
            said.append("file %s only in the %s run" % (name, "candidate" if b is None else "baseline"))
        elif b[0] != c[0]:
            said.append("file %s mode %s | %s" % (name, b[0], c[0]))
        elif b[1] != c[1]:
            said.append("file %s: %s" % (name, first_difference(b[1], c[1])))
    return said


def rom_lines_of(config):
    return [line for line in config.splitlines() if line.startswith("ROM ")]


def first_rom_hex(config):
    roms = rom_lines_of(config)
    if not roms:
        return None
    return "".join("%02X" % int(x) for x in roms[0].split()[2:10])


def discovered_config(baseline, bus, kind):
    """What the baseline's -i writes for `bus`, all families searched."""
    files = {"test.bus": bus, "quillmar.cfg": "TTY 1\n" + ALL_FAMILIES}
    if kind == "w1":
        status, out, err, contents = outcome(os.path.join(baseline, "quillmar"), {"quillmar.cfg": files["quillmar.cfg"]},
                                             ["-i"], "w1", os.path.join(baseline, "quillmar-bus"), bus)
    else:
        status, out, err, contents = outcome(os.path.join(baseline, "quillmar"), files, ["-s1", "-i"], kind)
    entry = contents.get("quillmar.cfg")
    return entry[1].decode("latin-1") if entry else "TTY 1\n" + ALL_FAMILIES


# Whole files made from the list that -i found, for the reading of the
# file itself: line ends, case, the leading characters that the first six
# keywords match, long lines, numbers that wrap, and lines refused.
def with_rom_lines(base, text):
    rom = first_rom_hex(base) or "105A3C210700003A"
    return text.replace("ROMHEX", rom)


FILE_FORMS = {
    "crlf": lambda base: base.replace("\n", "\r\n"),
    "lower-case": lambda base: "\n".join(
        " ".join([line.split(" ")[0].lower()] + line.split(" ")[1:]) for line in base.split("\n")),
    "prefixes": lambda base: base.replace("TTY 1", "TTYS 1").replace("READ_TIME", "READ_TIMEOUT")
    .replace("FAIL_TIME", "fail_timer"),
    "long-log": lambda base: base + "LOG " + "/tmp/" + "p" * 150 + "\n",
    "long-comment": lambda base: "# " + "x" * 77 + "TTY 1\n" + base,
    "ctrl-z": lambda base: base + "\x1a" + "BOGUS\n",
    "comments-blanks": lambda base: "# kept\n\n" + base.replace("\nSENSORS", "\n\n# list\nSENSORS"),
    "blank-line": lambda base: base + "   \n",
    "wrapping-numbers": lambda base: base + "FAIL_TIME 70000\nREAD_TIME 750ms\n",
    "bad-families": lambda base: base + "FAMILIES 16 99\n",
    "bad-convert-all": lambda base: base + "CONVERT_ALL 2\n",
    "odd-names": lambda base: with_rom_lines(base, base + "NAME ROMHEX\nOFFSET ROMHEX abc\nNAME ROMHEX Kitchen \"north\"\n"),
    "bad-resolution": lambda base: with_rom_lines(base, base + "RESOLUTION ROMHEX 13\n"),
    "unknown-output": lambda base: base + "OUTPUT xml\n",
    "keep-off": lambda base: base + "KEEP_NUMBERS 0\n",
    "two-ports": lambda base: base + "TTY 3\n",
    "rom-outside-list": lambda base: base + "ROM 40 16 1 2 3 4 5 6 7\n",
    "mqtt-refused": lambda base: base + "MQTT 127.0.0.1 1\n",
}


def config_text(base, variant):
    if variant in FILE_FORMS:
        return FILE_FORMS[variant](base)
    added = CONFIGS[variant]
    if added is None:
        return None
    if variant == "named":
        rom = first_rom_hex(base)
        if rom is None:
            return base
        added = "NAME %s Living room\nOFFSET %s -0.25\nRESOLUTION %s 10\n" % (rom, rom, rom)
    return base + added


def scenarios(baseline, kinds):
    made = []
    if "passive" in kinds:
        for bus_name, bus in BUSES.items():
            base = discovered_config(baseline, bus, "passive")
            for variant in CONFIGS:
                for args in ARGS:
                    made.append(("passive", bus_name, variant, args, bus, config_text(base, variant)))
        for bus_name in ("demo", "present-day", "bad-crc"):
            bus = BUSES[bus_name]
            base = discovered_config(baseline, bus, "passive")
            for variant in FILE_FORMS:
                for args in (["-s1", "-i"], ["-a"], ["-a", "-v", "-n2", "-d1"], ["-t0", "-l", "day.log"]):
                    made.append(("passive", bus_name, variant, args, bus, config_text(base, variant)))
    if "ds2480b" in kinds:
        for bus_name in DS2480B_BUSES:
            bus = "adapter ds2480b\n" + BUSES[bus_name]
            base = discovered_config(baseline, bus, "ds2480b")
            for variant in DS2480B_CONFIGS:
                for args in DS2480B_ARGS:
                    made.append(("ds2480b", bus_name, variant, args, bus, config_text(base, variant)))
    if "w1" in kinds:
        for bus_name, bus in W1_BUSES.items():
            base = discovered_config(baseline, bus, "w1")
            for variant in W1_CONFIGS:
                for args in W1_ARGS:
                    made.append(("w1", bus_name, variant, args, bus, config_text(base, variant)))
    return made


def compare(scenario, baseline, candidate, with_stderr=True, tree_from=None):
    kind, bus_name, variant, args, bus, config = scenario
    files = {} if kind == "w1" else {"test.bus": bus}
    if config is not None:
        files["quillmar.cfg"] = config
    tree_server = os.path.join(tree_from or baseline, "quillmar-bus")
    base = outcome(os.path.join(baseline, "quillmar"), files, args, kind, tree_server, bus)
    cand = outcome(os.path.join(candidate, "quillmar"), files, args, kind, tree_server, bus)
    return scenario, differences(base, cand, with_stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("baseline")
    parser.add_argument("candidate")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--kinds", default="passive,ds2480b,w1")
    parser.add_argument("--show", type=int, default=40, help="differing runs to describe")
    parser.add_argument("--tree-from", metavar="BUILD",
                        help="the build whose quillmar-bus serves the kernel tree (default: the baseline's)")
    parser.add_argument("--only-stdout-files-status", action="store_true",
                        help="compare everything but standard error, where additions are allowed")
    options = parser.parse_args()
    options.baseline = os.path.abspath(options.baseline)
    options.candidate = os.path.abspath(options.candidate)
    kinds = options.kinds.split(",")
    if "w1" in kinds and not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("compare_runs: /dev/fuse cannot be opened; the kernel tree's runs are left out", file=sys.stderr)
        kinds.remove("w1")
    started = time.time()
    todo = scenarios(options.baseline, kinds)
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for result in pool.map(lambda s: compare(s, options.baseline, options.candidate,
                                                           not options.only_stdout_files_status,
                                                           options.tree_from and os.path.abspath(options.tree_from)),
                                 todo):
            results.append(result)
    shown = 0
    totals = {}
    for (kind, bus_name, variant, args, _, _), said in results:
        runs, same = totals.get(kind, (0, 0))
        totals[kind] = (runs + 1, same + (0 if said else 1))
        if said and shown < options.show:
            shown += 1
            print("DIFFERS %s bus=%s config=%s args=%s" % (kind, bus_name, variant, " ".join(args)))
            for line in said[:6]:
                print("    " + line[:400])
    for kind, (runs, same) in totals.items():
        print("%-8s %4d runs, %4d identical, %4d differ" % (kind, runs, same, runs - same))
    runs = sum(r for r, _ in totals.values())
    same = sum(s for _, s in totals.values())
    print("all      %4d runs, %4d identical, %4d differ (%.0f s)" % (runs, same, runs - same, time.time() - started))
    return 0 if runs == same else 1


if __name__ == "__main__":
    sys.exit(main())

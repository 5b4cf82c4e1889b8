#!/usr/bin/env python3
"""Reads the outputs of OUTPUT csv, json and influx back with real parsers.

Runs the built program on an emulated bus whose sensors carry names with
blanks, quotes, commas, UTF-8 and the line protocol's special characters,
twice into one log file per form, and checks that Python's csv and json
modules, and a parser of the InfluxDB line protocol as its documentation
gives it, get every name, value and failed reading back.

    parse_outputs.py PROGRAM JSON_BUILT(0|1)
"""
import csv
import json
import os
import subprocess
import sys
import tempfile

PROGRAM = sys.argv[1]
JSON_BUILT = sys.argv[2] == "1"


def crc8(data):
    crc = 0
    for byte in data:
        for _ in range(8):
            mix = (crc ^ byte) & 1
            crc >>= 1
            byte >>= 1
            if mix:
                crc ^= 0x8C
    return crc


def rom(first_seven):
    return bytes(first_seven + [crc8(first_seven)])


SENSORS = [
    # ROM, bus lines, name (None: no NAME line), Celsius as printed (None: fails)
    (rom([0x28, 0xA2, 0x3C, 0x21, 0x07, 0x00, 0x00]), "temperature -10.125\n",
     'Küche "Nord", Tür=1 \\ x', "-10.12"),
    (rom([0x28, 0x61, 0x3C, 0x21, 0x07, 0x00, 0x00]), "temperature 0.5\n",
     "a,b=c d\\", "0.50"),
    (rom([0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00]), "temperature 21.1875\n",
     "Ελληνικά 温度 🌡", "21.19"),
    (rom([0x10, 0x77, 0x3C, 0x21, 0x07, 0x00, 0x00]), "absent resets 0..\n", "gone, \"for good\"", None),
    (rom([0x28, 0x9C, 0x3C, 0x21, 0x07, 0x00, 0x00]), "temperature 85\n", None, "85.00"),
]
SAMPLES = 2
RUNS = 2
START = 1709647620  # 2024-03-05 14:07:00 UTC


def fahrenheit(celsius):
    # Exact enough for the two digits printed: none of these ties.
    return "%.2f" % (float(celsius) * 9 / 5 + 32)


failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def run_form(folder, form):
    bus = "start 2024-03-05 14:07:00\n"
    config = "TTY 1\nFAMILIES 16 40\nOUTPUT %s\n" % form
    for code, lines, name, _ in SENSORS:
        bus += "device " + " ".join("%02X" % b for b in code) + "\n" + lines
        if name is not None:
            config += "NAME %s %s\n" % (code.hex().upper(), name)
    config += "SENSORS %d\n" % len(SENSORS)
    for i, (code, _, _, _) in enumerate(SENSORS):
        config += "ROM %d %s \n" % (i, " ".join(str(b) for b in code))
    with open(os.path.join(folder, "test.bus"), "w", encoding="utf-8") as f:
        f.write(bus)
    with open(os.path.join(folder, "quillmar.cfg"), "w", encoding="utf-8") as f:
        f.write(config)
    env = {"PATH": "/usr/bin:/bin", "QUILLMAR_COM1": "sim:test.bus", "TZ": "UTC0", "LC_ALL": "C"}
    log = os.path.join(folder, "out." + form)
    for _ in range(RUNS):
        done = subprocess.run([PROGRAM, "-a", "-n%d" % SAMPLES, "-d60", "-l", log], cwd=folder, env=env,
                              capture_output=True, timeout=60)
        check(form + " exit status", done.returncode, 0)
        check(form + " standard error", done.stderr, b"")
    return log


def sample_times():
    return [START + 60 * sample for _ in range(RUNS) for sample in range(SAMPLES)]


def check_csv(log):
    with open(log, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, strict=True))
    labels = [name if name is not None else code.hex().upper() for code, _, name, _ in SENSORS]
    check("csv header", rows[0], ["time"] + labels)
    check("csv rows", len(rows), 1 + RUNS * SAMPLES)
    for row, time in zip(rows[1:], sample_times()):
        want_time = "2024-03-05T14:%02d:00Z" % (7 + (time - START) // 60)
        check("csv row", row, [want_time] + [c if c is not None else "" for _, _, _, c in SENSORS])
    with open(log, "rb") as f:
        check("csv line ends", f.read().count(b"\r\n"), len(rows))


def check_json(log):
    with open(log, encoding="utf-8") as f:
        lines = f.read().splitlines()
    check("json lines", len(lines), RUNS * SAMPLES)
    for line, time in zip(lines, sample_times()):
        sample = json.loads(line)
        check("json unix_time", sample["unix_time"], time)
        for i, (got, (code, _, name, celsius)) in enumerate(zip(sample["sensors"], SENSORS)):
            check("json sensor", got["sensor"], i)
            check("json rom", got["rom"], code.hex().upper())
            check("json name", got["name"], name)
            check("json read", got["read"], celsius is not None)
            check("json celsius", got["celsius"], float(celsius) if celsius else None)
            check("json fahrenheit", got["fahrenheit"], float(fahrenheit(celsius)) if celsius else None)


def split_unescaped(text, separators):
    """Splits at separators that no backslash escapes; keeps the escapes."""
    parts, part, i = [], "", 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            part += text[i:i + 2]
            i += 2
            continue
        if text[i] in separators:
            parts.append(part)
            part = ""
        else:
            part += text[i]
        i += 1
    parts.append(part)
    return parts


def unescape(text):
    out, i = "", 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in ",= \\":
            out += text[i + 1]
            i += 2
        else:
            out += text[i]
            i += 1
    return out


def parse_line_protocol(line):
    key, fields, timestamp = split_unescaped(line, " ")
    measurement, *tags = split_unescaped(key, ",")
    tag_pairs = dict((unescape(k), unescape(v)) for k, v in (split_unescaped(t, "=") for t in tags))
    field_pairs = dict(split_unescaped(f, "=") for f in split_unescaped(fields, ","))
    return unescape(measurement), tag_pairs, {k: float(v) for k, v in field_pairs.items()}, int(timestamp)


def check_influx(log):
    with open(log, encoding="utf-8") as f:
        lines = f.read().splitlines()
    read = [s for s in SENSORS if s[3] is not None]
    check("influx lines", len(lines), RUNS * SAMPLES * len(read))
    for index, line in enumerate(lines):
        code, _, name, celsius = read[index % len(read)]
        measurement, tags, fields, timestamp = parse_line_protocol(line)
        check("influx measurement", measurement, "quillmar")
        want_tags = {"rom": code.hex().upper()}
        if name is not None:
            want_tags["name"] = name
        check("influx tags", tags, want_tags)
        check("influx fields", fields, {"celsius": float(celsius), "fahrenheit": float(fahrenheit(celsius))})
        check("influx time", timestamp, sample_times()[index // len(read)] * 10**9)


with tempfile.TemporaryDirectory() as folder:
    check_csv(run_form(folder, "csv"))
    if JSON_BUILT:
        check_json(run_form(folder, "json"))
    check_influx(run_form(folder, "influx"))

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)

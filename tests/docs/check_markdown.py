#!/usr/bin/env python3
"""The user's documents as a reader gets them.

  check_markdown.py render FILE...
      Renders each file with cmark-gfm, the CommonMark parser of GitHub's
      own rendering, and fails where the render differs from what the text
      means: a fence left open, a line that looks like a closing fence but
      has text after it (the block then runs on, and what follows flips
      between code and text), a heading that does not come out as one, a
      link to a heading or a file that is not there.

  check_markdown.py run --build DIR FILE...
      Runs every shell block marked to run, as written, in a fresh folder
      that holds a copy of examples/ and a build/ with the built programs
      (the folder's build/ is also first on PATH, as an installed program
      would be). A marker is an HTML comment on the line before the block:

        <!-- test: run -->             the block must succeed (bash -e)
        <!-- test: run output -->      and the next plain block's lines must
                                       come out, in that order
        <!-- test: run w1=BUSFILE -->  with a simulated kernel w1 tree of
                                       BUSFILE mounted: `w1:` alone and
                                       /sys/bus/w1/devices name it, so that
                                       only that path differs from a Pi

      The blocks of one file run one after the other in one folder, as a
      user types them.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

SKIPPED = 77  # what CTest counts as a test skipped
FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})(.*)$")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t#]*$")
MARKER = re.compile(r"^<!-- test: run(.*?) -->$")
NS = "{http://commonmark.org/xml/1.0}"


def scan(path):
    """The fences, headings and marked blocks as the lines say them, with
    the faults a reader of the rendered file would meet."""
    faults, headings, blocks = [], [], []
    lines = open(path, encoding="utf-8").read().split("\n")
    fence = None  # (marker characters, line number, info, body, options)
    pending = None  # options of a marker waiting for its block
    # The writer's view: every fence line opens or closes a block, as it
    # does to the eye, so that a heading lost to a block that runs on is
    # still one the text means.
    in_writers_block = False
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if match:
            in_writers_block = not in_writers_block
        elif not in_writers_block:
            heading = HEADING.match(line)
            if heading:
                headings.append((number, len(heading.group(1)), heading.group(2)))
        if fence is not None:
            if match and match.group(2)[0] == fence[0][0] and len(match.group(2)) >= len(fence[0]):
                if match.group(3).strip():
                    faults.append(f"{path}:{number}: a fence with text after it inside the block opened at line "
                                  f"{fence[1]}: a closing fence takes no text, so the block runs on")
                    fence[3].append(line)
                    continue
                blocks.append({"line": fence[1], "info": fence[2], "body": "\n".join(fence[3]) + "\n",
                               "options": fence[4]})
                fence = None
            else:
                fence[3].append(line)
            continue
        if match:
            fence = (match.group(2), number, match.group(3).strip(), [], pending)
            pending = None
            continue
        marker = MARKER.match(line.strip())
        if marker:
            pending = marker.group(1).split()
            continue
        if pending is not None and line.strip():
            faults.append(f"{path}:{number}: a test marker not followed by a block")
            pending = None
    if fence is not None:
        faults.append(f"{path}:{fence[1]}: the fence opened here is never closed")
    return faults, headings, blocks


def rendered(path):
    """Headings (level, text) and the number of code blocks as cmark-gfm
    renders the file."""
    xml = subprocess.run(["cmark-gfm", "-t", "xml", "-e", "table", "-e", "autolink", "-e", "strikethrough", path],
                         check=True, capture_output=True, text=True).stdout
    root = ElementTree.fromstring(xml.split("\n", 2)[2] if xml.startswith("<?xml") else xml)
    headings = [(int(node.get("level")), "".join(node.itertext()).strip()) for node in root.iter(NS + "heading")]
    code_blocks = len(list(root.iter(NS + "code_block")))
    return headings, code_blocks


def plain_text(markdown):
    """A heading's text as it shows: without the backticks and the link
    brackets of its markdown."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", markdown)
    return text.replace("`", "").replace("*", "").strip()


def slug(text):
    """The anchor GitHub gives a heading."""
    text = plain_text(text).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def check_render(paths):
    faults = []
    for path in paths:
        scanned_faults, headings, blocks = scan(path)
        faults += scanned_faults
        shown, code_blocks = rendered(path)
        expected = [(level, plain_text(text)) for _, level, text in headings]
        for number, level, text in headings:
            if (level, plain_text(text)) not in shown:
                faults.append(f"{path}:{number}: the heading \"{text}\" does not come out as a heading")
        for level, text in shown:
            if (level, text) not in expected:
                faults.append(f"{path}: \"{text}\" comes out as a heading, and the text has no such heading")
        if code_blocks != len(blocks):
            faults.append(f"{path}: {len(blocks)} fenced blocks in the text, {code_blocks} code blocks rendered")
        # Links to headings and to files of the tree.
        anchors = {}
        for _, _, text in headings:
            base = slug(text)
            count = anchors.get(base, 0)
            anchors[base] = count + 1
        known = set()
        for base, count in anchors.items():
            known.add(base)
            known.update(f"{base}-{n}" for n in range(1, count))
        text = open(path, encoding="utf-8").read()
        inside_code = re.sub(r"```.*?```", "", text, flags=re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", inside_code):
            if re.match(r"[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            if file_part:
                linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
                if not os.path.exists(linked):
                    faults.append(f"{path}: the link to {target} names no file")
                    continue
                if anchor and linked.endswith(".md"):
                    _, other_headings, _ = scan(linked)
                    if anchor not in {slug(t) for _, _, t in other_headings}:
                        faults.append(f"{path}: the link to {target} names no heading of {file_part}")
            elif anchor not in known:
                faults.append(f"{path}: the link to #{anchor} names no heading")
    return faults


class Tree:
    """quillmar-bus --w1 serving a bus file as a mounted kernel w1 tree."""

    def __init__(self, program, bus_file, folder):
        self.mountpoint = os.path.join(folder, "w1-devices")
        os.mkdir(self.mountpoint)
        self.process = subprocess.Popen([program, "--w1", self.mountpoint, "--time-scale", "0.1", bus_file],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.master = self.process.stdout.readline().strip()
        if not self.master:
            self.error = self.process.stderr.read()
            self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


def expected_lines(blocks, index):
    """The lines of the first plain block after block `index`."""
    for block in blocks[index + 1:]:
        if block["info"] == "":
            return [line for line in block["body"].split("\n") if line]
    return []


def appear_in_order(wanted, out, err):
    """The first wanted line that does not come out; None when all do. A
    block of output shows both streams as a terminal does: each line must
    come in order within its own stream."""
    streams = [out.split("\n"), err.split("\n")]
    at = [0, 0]
    for line in wanted:
        for stream in (0, 1):
            found = next((i for i in range(at[stream], len(streams[stream])) if streams[stream][i] == line), None)
            if found is not None:
                at[stream] = found + 1
                break
        else:
            return line
    return None


def adopt_orphans():
    """Makes this process the parent of the programs a block leaves behind,
    so that end_session can wait for them to be gone."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def end_session(shell, kill):
    """Ends what is left of a block's session (SIGTERM, or SIGKILL after its
    time ran out or 10 s on) and waits until it is gone: a server the
    block started then has removed its link and its mount, and written its
    last lines, before the next block starts."""
    if shell.poll() is None and not kill:
        shell.wait()
    group = shell.pid
    try:
        os.killpg(group, signal.SIGKILL if kill else signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while True:
        try:
            pid, _ = os.waitpid(-group, os.WNOHANG)
        except ChildProcessError:
            break  # none left that is ours
        if pid == 0:
            if time.monotonic() > deadline:
                try:
                    os.killpg(group, signal.SIGKILL)
                except ProcessLookupError:
                    break
                deadline = float("inf")
            time.sleep(0.05)


def run_blocks(build, source, paths):
    adopt_orphans()
    faults = []
    skipped = []
    fuse = os.access("/dev/fuse", os.R_OK | os.W_OK)
    for path in paths:
        _, _, blocks = scan(path)
        marked = [(i, b) for i, b in enumerate(blocks) if b["options"] is not None]
        if not marked:
            continue
        folder = tempfile.mkdtemp(prefix="quillmar-docs-")
        try:
            shutil.copytree(os.path.join(source, "examples"), os.path.join(folder, "examples"))
            os.mkdir(os.path.join(folder, "build"))
            os.mkdir(os.path.join(folder, "home"))
            for program in ("quillmar", "quillmar-bus"):
                os.symlink(os.path.join(build, program), os.path.join(folder, "build", program))
            env = dict(os.environ, HOME=os.path.join(folder, "home"), TZ="UTC0",
                       PATH=os.path.join(folder, "build") + os.pathsep + os.environ.get("PATH", ""))
            env.pop("QUILLMAR_COM1", None)
            for index, block in marked:
                where = f"{path}:{block['line']}"
                options = dict(word.partition("=")[::2] for word in block["options"])
                script = block["body"]
                tree = None
                if options.get("needs") == "fuse" and not fuse:
                    skipped.append(f"{where}: no /dev/fuse for a simulated kernel tree")
                    continue
                if "w1" in options:
                    if not fuse:
                        skipped.append(f"{where}: no /dev/fuse for the simulated kernel tree")
                        continue
                    tree = Tree(os.path.join(build, "quillmar-bus"), os.path.join(source, options["w1"]), folder)
                    if not tree.master:
                        faults.append(f"{where}: the simulated kernel tree did not start: {tree.error}")
                        continue
                    script = re.sub(r"w1:(?=\s|$)", "w1:" + tree.master, script)
                    script = script.replace("/sys/bus/w1/devices", tree.mountpoint)
                # A session of its own, ended whole when the shell ends: a
                # program the block left in the background (after a failed
                # line, say) would otherwise outlive the test, and, holding
                # the output open, keep the block's status and its message
                # back until the block's time ran out. The output goes to
                # files, so that nothing waits for their end.
                with tempfile.TemporaryFile("w+") as out_file, tempfile.TemporaryFile("w+") as err_file:
                    shell = subprocess.Popen(["bash", "-e", "-c", script], cwd=folder, env=env, stdout=out_file,
                                             stderr=err_file, text=True, start_new_session=True)
                    timed_out = False
                    try:
                        shell.wait(timeout=180)
                    except subprocess.TimeoutExpired:
                        timed_out = True
                    finally:
                        end_session(shell, timed_out)
                        if tree is not None:
                            tree.stop()
                    out_file.seek(0)
                    err_file.seek(0)
                    out, err = out_file.read(), err_file.read()
                if timed_out:
                    faults.append(f"{where}: the block did not end within 180 s\n--- its standard output\n{out}"
                                  f"--- its standard error\n{err}")
                    continue
                done = subprocess.CompletedProcess(shell.args, shell.returncode, out, err)
                if done.returncode != 0:
                    faults.append(f"{where}: the block ended with status {done.returncode}\n--- its script\n{script}"
                                  f"--- its standard output\n{done.stdout}--- its standard error\n{done.stderr}")
                    continue
                if "output" in options:
                    missing = appear_in_order(expected_lines(blocks, index), done.stdout, done.stderr)
                    if missing is not None:
                        faults.append(f"{where}: the output shown below the block does not come out; missing "
                                      f"\"{missing}\"\n--- its standard output\n{done.stdout}"
                                      f"--- its standard error\n{done.stderr}")
                print(f"ran {where}")
        finally:
            subprocess.run(["chmod", "-R", "u+w", folder])
            shutil.rmtree(folder, ignore_errors=True)
    for line in skipped:
        print("skipped " + line)
    return faults


def main(argv):
    if len(argv) >= 2 and argv[1] == "render":
        if shutil.which("cmark-gfm") is None:
            print("cmark-gfm is not installed (apt-get install cmark-gfm)")
            return SKIPPED
        faults = check_render(argv[2:])
    elif len(argv) >= 4 and argv[1] == "run" and argv[2] == "--build":
        source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        faults = run_blocks(os.path.abspath(argv[3]), source, argv[4:])
    else:
        print(__doc__)
        return 2
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Runs the examples of README.md and docs/*.md that the current build can run on its own and
compares what they print with what the page shows.

An example is a line `$ COMMAND` in a fenced block, followed by its output up to the next `$` line
or the end of the block; `$ echo $?` after it gives its exit status. Run are the examples of
`zumeter --simulate`, `zumeter --version` and zumeter-sim's refusals; those that name a device, a
capture or a made-up system need a setup the page describes and are left to the reader (the
script lists how many it passed over). Times, pseudo-terminal numbers and the git id are compared
by their form, and cells without their padding; a line `...` stands for the rest of the output.

A fenced block opened with "```python scpi" is a SCPI client's script: it is run against
`zumeter --simulate scpi` on a free port (the page's TCPIP0::127.0.0.1::5025::SOCKET stands for
it), and what it prints is compared with the plain fenced block that follows it.

Usage: scripts/check-docs.py [BUILD_DIR]   (default build/default); exit status 1 on a difference.
"""

import os
import pathlib
import re
import select
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
# docs/serve.md shows a server's pages, not command lines to run here.
PAGES = [ROOT / "README.md"] + sorted(p for p in (ROOT / "docs").glob("*.md") if p.name != "serve.md")
# Names a setup outside the build: a device, a file, another machine, a broker, this machine's doctor.
NEEDS_SETUP = re.compile(r"--mqtt|--device|--replay|--record|--root|--link|/tmp/|/dev/|\bdoctor\b|\| *jq")

NORMAL = [
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"), "<time>"),
    (re.compile(r"/dev/pts/\d+"), "/dev/pts/N"),
    (re.compile(r"built from git \S+"), "built from git <id>"),
    # A watch's seconds since its start are the tick's, a few ms late on a loaded machine: compared
    # by their form (JSON, CSV, and a table row's second cell).
    (re.compile(r'"time_s":\d+(\.\d+)?'), '"time_s":<s>'),
    (re.compile(r"(<time>),\d+\.\d+,"), r"\1,<s>,"),
    (re.compile(r"^(\s*\d+\s+)\d+\.\d\d(?=\s+-?\d)"), r"\1<s>"),
]


def normal(line):
    for pattern, text in NORMAL:
        line = pattern.sub(text, line)
    # A longer device path widens its column: the cells are compared, not the padding.
    return re.sub(r"\s+", " ", line).strip()


def examples(page):
    """(line number, command, expected lines, expected status or None) of each example."""
    found = []
    current = None  # the example whose output the lines are
    block = False
    awaiting_status = False
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("```"):
            block = not block
            current = None
            continue
        if not block:
            continue
        if line == "$ echo $?" and current:
            awaiting_status = True
        elif line.startswith("$ "):
            current = {"line": number, "command": line[2:], "out": [], "status": None}
            found.append(current)
        elif awaiting_status and current:
            current["status"] = int(line.strip())
            awaiting_status = False
            current = None
        elif current:
            current["out"].append(line)
    return [(e["line"], e["command"], e["out"], e["status"]) for e in found]


def run(command, build):
    tools = f"{build}/tools:{build}/sim:{os.environ.get('PATH', '')}"
    command = command.replace("build/default/", f"{build}/")
    env = dict(os.environ, PATH=tools, TERM="dumb")
    p = subprocess.run(["bash", "-c", command], capture_output=True, text=True, env=env, timeout=60, cwd=ROOT)
    return (p.stdout + p.stderr).splitlines(), p.returncode


def scpi_examples(page):
    """(line number, script, expected lines) of each SCPI client's script."""
    found = []
    lines = page.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```python scpi":
            start = i + 1
            end = lines.index("```", start)
            out_start = end + 1
            while out_start < len(lines) and not lines[out_start].startswith("```"):
                out_start += 1
            out_end = lines.index("```", out_start + 1)
            found.append((start, "\n".join(lines[start:end]), lines[out_start + 1:out_end]))
            i = out_end
        i += 1
    return found


def run_scpi(script, build):
    """The script's output against zumeter --simulate scpi on a free port."""
    server = subprocess.Popen([f"{build}/tools/zumeter", "--simulate", "scpi", "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if not select.select([server.stdout], [], [], 60)[0]:
            return ["(zumeter scpi printed no resource)"], 1
        resource = server.stdout.readline().split()[0]
        script = script.replace("TCPIP0::127.0.0.1::5025::SOCKET", resource)
        p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=ROOT)
        return (p.stdout + p.stderr).splitlines(), p.returncode
    finally:
        server.terminate()
        server.wait(60)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "default")
    checked = passed_over = 0
    differences = []
    for page in PAGES:
        for number, command, expected, status in examples(page):
            # Comments after the command are the page's, not the shell's business.
            bare = command.split("  #")[0].strip()
            runnable = bare.startswith(("zumeter ", "build/default/tools/zumeter ", "zumeter-sim ")) and (
                "--simulate" in bare or bare in ("zumeter --version",) or bare.startswith("zumeter-sim --f"))
            if not runnable or NEEDS_SETUP.search(bare):
                passed_over += 1
                continue
            checked += 1
            got, code = run(bare, build)
            want = [normal(l) for l in expected]
            have = [normal(l) for l in got]
            if want and want[-1].strip() == "...":
                want = want[:-1]
                have = have[:len(want)]
            where = f"{page.relative_to(ROOT)}:{number}: $ {command}"
            if have != want:
                diff = [f"  page: {w}\n  real: {h}" for w, h in zip(want + [""] * len(have), have + [""] * len(want))
                        if w != h][:3]
                differences.append(f"{where}\n" + "\n".join(diff))
            if status is not None and code != status:
                differences.append(f"{where}\n  exit status {code}, the page says {status}")
        for number, script, expected in scpi_examples(page):
            checked += 1
            got, code = run_scpi(script, build)
            if [normal(l) for l in got] != [normal(l) for l in expected] or code != 0:
                differences.append(f"{page.relative_to(ROOT)}:{number}: SCPI script (exit status {code})\n" +
                                   "\n".join(f"  real: {l}" for l in got[:5]))
    for d in differences:
        print(d)
    print(f"check-docs: {checked} examples run, {len(differences)} differences; {passed_over} need a setup "
          "the page describes and were not run")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())

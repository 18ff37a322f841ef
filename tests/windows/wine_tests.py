#!/usr/bin/env python3
"""The 32-bit Windows build, run under Wine and held against the Linux build.

Each group below is a table of cases; every case prints one line, and a
failing case says what was expected and what came. Groups:
  exports         modelgate.dll's names and ordinals; imports of every binary
  gatetest        console output and testGenerated.ini, Windows against Linux
  gatehost        a host cycle through the decorated exports, against Linux
  sections        GetPrivateProfileSectionW of Wine against the Linux stand-in
  fmu             the example FMUs and hostile archives unpacked and read, against Linux
  fmu-model       the example FMUs run through gatehost --fmu (win32 binaries), against Linux;
                  FMI 1.0's against their FMI 2.0 twins' tables
  time            time without drift: events at whole seconds (TimeEvent, Stair), a million cycles
  snapshots       save, restore and going back through modelgate.dll's channels, across processes and from Linux;
                  win64-only FMUs through fmuserver-win64.exe
  scenarios       a session recorded and replayed through modelgate.dll; a Linux recording replayed on Windows
  systems         the example systems (SSP) through gatehost --ssp, the plant's FMU through the
                  64-bit FMU server, against Linux

  faults          what ends or spoils a run from outside: a second run in the working folder, a
                  closed pipe, a full disk, a child process that the FMU in the server starts,
                  the table a killed live run left in the temporary folder

  fmu-server      the example FMUs (and the Reference FMUs) with only their 64-bit binaries, run by
                  the 32-bit gatehost through the 64-bit FMU server, against the same FMUs' 32-bit
                  binaries in process; our test FMUs built for win64 against the same built for
                  win32; our ProcessFault FMUs (win64) crashing, aborting, hanging and exiting there

The prefix is a 64-bit one (WINEARCH=win64), which runs the 32-bit programs
and the 64-bit FMU server side by side.

The third party's Reference FMUs run in the fmu and fmu-model groups as well where the
folder that the environment variable MODELGATE_REFERENCE_FMUS names (default:
shared/fmus beside the source tree) exists; else their cases are reported as
skipped, with the reason, and do not fail the run.

  wine_tests.py --source DIR --windows BUILD --linux BUILD [--groups LIST]
"""

import argparse
import csv
import io
import difflib
import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

# Windows' own DLLs that a binary may import; anything else (libstdc++-6,
# libgcc_s_dw2-1, libwinpthread-1) would have to be shipped with it.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll",
               # sockets, the random token and the timer of gatehost --serve
               "ws2_32.dll", "bcrypt.dll", "winmm.dll"}
PRODUCT_DLLS = {"modelgate.dll", "libdsdll.dll", "dymosim.dll"}

OBJDUMP = "i686-w64-mingw32-objdump"

# A safety net against a hung Wine, not a measure of speed.
RUN_LIMIT_SECONDS = 300


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def group(self, title):
        print(f"-- {title}")

    def case(self, name, problem):
        """problem: None when the case passed, else what was expected and what came."""
        if problem is None:
            self.passed += 1
            print(f"   ok    {name}")
        else:
            self.failed += 1
            print(f"   FAIL  {name}")
            for line in problem.rstrip("\n").splitlines():
                print(f"         {line}")

    def skip(self, name, reason):
        self.skipped += 1
        print(f"   skip  {name}: {reason}")


def compare(expected, came, what, expected_label="linux", came_label="windows"):
    if expected == came:
        return None
    diff = difflib.unified_diff(expected.splitlines(), came.splitlines(), expected_label, came_label,
                                lineterm="", n=2)
    lines = list(diff)
    if len(lines) > 60:
        lines = lines[:60] + [f"... ({len(lines) - 60} more diff lines)"]
    return f"{what} differs (- {expected_label}, + {came_label}):\n" + "\n".join(lines)


class Platforms:
    """Runs a program of either build in a given working folder."""

    def __init__(self, source, windows, linux, work):
        self.source = source
        self.windows = windows
        self.linux = linux
        self.work = work
        self.prefix = windows / "wine-prefix"
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEARCH": "win64",
            "WINEDEBUG": "-all",
            # No Gecko or Mono install prompts; these programs need neither.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
        })
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def start_wine(self):
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.prefix.mkdir(parents=True)
        # A server that stays up spares every run its start-up (a second or
        # more); the services that wineboot starts stay up with it.
        quiet = {"env": self.env, "check": True, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL, "timeout": RUN_LIMIT_SECONDS}
        subprocess.run(["wineserver", "-p"], **quiet)
        subprocess.run(["wineboot", "--init"], **quiet)

    def stop_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False, timeout=RUN_LIMIT_SECONDS)

    @staticmethod
    def windows_path(path):
        # Wine's drive Z: is the Unix root.
        return "Z:" + str(Path(path).resolve()).replace("/", "\\")

    def run(self, platform, program, args, cwd):
        """(exit code, standard output, standard error) of one run, with LF line ends."""
        command = ["wine", str(program)] if platform == "windows" else [str(program)]
        # Output goes to a file, not a pipe: a Wine service started by the
        # run would hold a pipe open long after the program ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run(command + list(args), cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, timeout=RUN_LIMIT_SECONDS)
            texts = []
            for stream in (out, err):
                stream.seek(0)
                texts.append(stream.read().decode("utf-8", errors="backslashreplace").replace("\r\n", "\n"))
        return result.returncode, texts[0], texts[1]

    def bin(self, platform):
        return (self.windows if platform == "windows" else self.linux) / "bin"

    def program(self, platform, folder, name):
        return folder / (f"{name}.exe" if platform == "windows" else name)


# ---------------------------------------------------------------- exports

def dll_imports(objdump, binary):
    out = subprocess.run([objdump, "-p", str(binary)], capture_output=True, text=True, check=True).stdout
    imports = {}
    current = None
    for line in out.splitlines():
        match = re.match(r"\s*DLL Name: (\S+)", line)
        if match:
            current = match.group(1)
            imports[current] = []
            continue
        match = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if current and match:
            imports[current].append(match.group(1))
    return imports


def test_exports(report, p):
    report.group("exports")
    exports = p.windows / "windows-exports"
    decorated = (exports / "modelgate-exports.txt").read_text().split()
    # The names are derived afresh, with the build's own tools, and held
    # against what the linker put into the DLL.
    check = subprocess.run(
        [sys.executable, str(p.source / "cmake" / "windows-exports.py"), "check", f"@{exports / 'tools.args'}",
         "--dll", str(p.bin("windows") / "modelgate.dll"), "--work-dir", str(p.work / "exports-check")],
        capture_output=True, text=True)
    report.case("modelgate.dll exports the 22 decorated names with ordinals 1 to 22",
                None if check.returncode == 0 else check.stdout + check.stderr)

    # The host finds the entry points by its own copy of the names.
    host_table = (p.source / "platform" / "host" / "entry_points.h").read_text()
    host_names = re.findall(r'"(\?[^"]+)"', host_table)
    report.case("gatehost's Windows names are the derived ones",
                compare("\n".join(decorated), "\n".join(host_names), "name list", "derived",
                        "entry_points.h"))

    imports = dll_imports(OBJDUMP, p.bin("windows") / "gatetest.exe")
    bound = sorted(imports.get("modelgate.dll", []))
    console = ["?CreateParameterFile@@YAXPA_W@Z", "?DisposeSimulator@@YAXXZ", "?GetInput@@YAXPAXIPAUTValue@@@Z",
               "?InitSimulator@@YAXXZ", "?InputRequest@@YAXPAXI@Z", "?InputRequestCompleted@@YAXPAX@Z",
               "?StepSimulation@@YAXXZ"]
    report.case("gatetest.exe binds its seven driver entry points by decorated name",
                compare("\n".join(console), "\n".join(bound), "imports from modelgate.dll", "expected",
                        "gatetest.exe"))

    binaries = ["modelgate.dll", "libdsdll.dll", "dymosim.dll", "gatetest.exe", "gatehost.exe"]
    for binary in binaries:
        path = p.bin("windows") / binary
        if not path.exists():
            report.case(f"{binary} needs only Windows' own DLLs", f"{path} was not built")
            continue
        dlls = {name.lower() for name in dll_imports(OBJDUMP, path)}
        foreign = sorted(dlls - SYSTEM_DLLS - PRODUCT_DLLS)
        report.case(f"{binary} needs only Windows' own DLLs",
                    None if not foreign else f"expected imports from {sorted(SYSTEM_DLLS)} and our DLLs; "
                                             f"came also {foreign}")


# ---------------------------------------------------------------- gatetest

# Each deployment copies the build's bin folder less the files named; the
# exit code is checked too, since a failure common to both sides would
# otherwise compare equal.
GATETEST_DEPLOYMENTS = [
    ("complete deployment", [], 0),
    ("model library missing", ["dymosim.dll", "libdymosim.so"], 1),
]


def deploy(source_bin, target, leave_out):
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    for item in source_bin.iterdir():
        if item.is_file() and item.name not in leave_out:
            shutil.copy2(item, target / item.name)


def working_folder(p, path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    shutil.copy2(p.source / "platform" / "models" / "dymosim" / "dsin.txt", path / "dsin.txt")
    return path.resolve()


def normalise_paths(out, cwd_text, separator):
    # The working folder differs by platform, and so does the separator that
    # joins it to a file name (each platform's own); what stands around them
    # must not.
    return out.replace(cwd_text + separator, "<cwd>/").replace(cwd_text, "<cwd>")


def test_gatetest(report, p):
    report.group("gatetest")
    for name, leave_out, exit_code in GATETEST_DEPLOYMENTS:
        runs = {}
        for platform in ("linux", "windows"):
            base = p.work / "gatetest" / re.sub(r"\W+", "-", name) / platform
            folder = base / "bin"
            deploy(p.bin(platform), folder, leave_out)
            cwd = working_folder(p, base / "run")
            code, out, err = p.run(platform, p.program(platform, folder, "gatetest"), [], cwd)
            cwd_text, separator = (p.windows_path(cwd), "\\") if platform == "windows" else (str(cwd), "/")
            generated = cwd / "testGenerated.ini"
            runs[platform] = (code, normalise_paths(out, cwd_text, separator),
                              generated.read_bytes() if generated.exists() else None, err)
        (lcode, lout, lini, lerr), (wcode, wout, wini, werr) = runs["linux"], runs["windows"]
        report.case(f"{name}: exit code {exit_code} on both",
                    None if lcode == wcode == exit_code
                    else f"expected {exit_code}, came linux {lcode}, windows {wcode}\n"
                         f"standard error, linux:\n{lerr[-1500:]}\nwindows:\n{werr[-1500:]}")
        report.case(f"{name}: same output but for the working folder",
                    compare(lout, wout, "standard output"))
        if lini is None or wini is None:
            report.case(f"{name}: testGenerated.ini byte for byte the same",
                        f"testGenerated.ini written: linux {lini is not None}, windows {wini is not None}")
        else:
            report.case(f"{name}: testGenerated.ini byte for byte the same",
                        None if lini == wini else compare(repr_lines(lini), repr_lines(wini), "testGenerated.ini"))


def repr_lines(data):
    return "\n".join(repr(line) for line in data.split(b"\n"))


# ---------------------------------------------------------------- gatehost

# Arguments of each host run; {ini} is the full path of host.ini in the run's
# working folder. Windows looks for a parameter file named without a folder
# in its own folder, not in the working directory, so gatehost makes names
# absolute before they reach the driver: the last run shows it.
GATEHOST_RUNS = [
    ("generated parameter file, default reads", ["--generate", "{ini}", "--steps", "25"]),
    ("chosen reads and a write", ["--generate", "{ini}", "--steps", "30", "--read", "1,2,1001",
                                  "--write", "1001=0.35@10"]),
    ("parameter file named without a folder", ["--generate", "host.ini", "--steps", "5"]),
]


# The table prints every value exactly (shortest round trip); the C runtimes'
# exp and pow may differ in the last bit, which the integration carries on, so
# values are held to a relative tolerance far below what the model resolves
# (with a floor for values that cancel to about zero).
TABLE_TOLERANCE = 1e-9
TABLE_FLOOR = 1e-12


def compare_tables(linux, windows):
    lrows = [line.split(",") for line in linux.splitlines()]
    wrows = [line.split(",") for line in windows.splitlines()]
    if not lrows or len(lrows) != len(wrows) or lrows[0] != wrows[0]:
        return compare(linux, windows, "the table's shape or header")
    for row, (lrow, wrow) in enumerate(zip(lrows[1:], wrows[1:]), start=1):
        if len(lrow) != len(wrow) or lrow[:2] != wrow[:2]:
            return f"row {row}: expected {','.join(lrow)[:200]}\ncame {','.join(wrow)[:200]}"
        for column, (lcell, wcell) in enumerate(zip(lrow[2:], wrow[2:]), start=2):
            try:
                lvalue, wvalue = float(lcell), float(wcell)
            except ValueError:
                if lcell != wcell:
                    return f"row {row}, {lrows[0][column]}: expected {lcell}, came {wcell}"
                continue
            if abs(lvalue - wvalue) > TABLE_TOLERANCE * max(abs(lvalue), abs(wvalue)) + TABLE_FLOOR:
                return f"row {row}, {lrows[0][column]}: expected {lcell} (linux), came {wcell} (windows)"
    return None


def both_ran(labels, first, second, steps):
    """None when both runs (code, out, err) exited 0 and the second printed a
    header and steps rows; else what came."""
    (one, other), (acode, _, aerr), (bcode, bout, berr) = labels, first, second
    if acode != 0 or bcode != 0:
        return (f"expected exit code 0 on both, came {one} {acode}, {other} {bcode}\n"
                f"standard error, {one}:\n{aerr[-1500:]}\n{other}:\n{berr[-1500:]}")
    if len(bout.splitlines()) != steps + 1:
        return f"expected a header and {steps} rows, came:\n{bout[:2000]}\n{berr[-1500:]}"
    return None


def test_gatehost(report, p):
    report.group("gatehost")
    for name, args in GATEHOST_RUNS:
        runs = {}
        for platform in ("linux", "windows"):
            cwd = working_folder(p, p.work / "gatehost" / re.sub(r"\W+", "-", name) / platform)
            ini = cwd / "host.ini"
            ini_text = p.windows_path(ini) if platform == "windows" else str(ini)
            run_args = [arg.replace("{ini}", ini_text) for arg in args]
            code, out, err = p.run(platform, p.program(platform, p.bin(platform), "gatehost"), run_args, cwd)
            runs[platform] = (code, out, ini.read_bytes() if ini.exists() else None, err)
        (lcode, lout, lini, lerr), (wcode, wout, wini, werr) = runs["linux"], runs["windows"]
        steps = int(args[args.index("--steps") + 1])
        problem = both_ran(("linux", "windows"), (lcode, lout, lerr), (wcode, wout, werr), steps)
        report.case(f"{name}: a full host cycle under Wine", problem)
        report.case(f"{name}: same table as on Linux, values to {TABLE_TOLERANCE:g}",
                    compare_tables(lout, wout))
        report.case(f"{name}: same generated parameter file",
                    None if lini == wini and lini is not None
                    else f"expected identical files, came linux {lini!r:.200}, windows {wini!r:.200}")

    test_generated_names(report, p)
    test_model_output_and_abort(report, p)

    # A fresh Wine prefix has no Python on its PATH: --plot says so and fails,
    # and the table is complete all the same.
    cwd = working_folder(p, p.work / "gatehost" / "plot-without-python")
    code, _, err = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"),
                         ["--generate", "host.ini", "--steps", "5", "--output", "t.csv", "--plot", "t.png"], cwd)
    table = (cwd / "t.csv").read_text() if (cwd / "t.csv").exists() else ""
    expected = "Python 3 is not installed (neither py.exe nor python.exe is on PATH)"
    problem = None
    if code != 1 or expected not in err:
        problem = f"expected exit code 1 and '{expected}' on standard error, came {code}:\n{err[-1500:]}"
    elif len(table.splitlines()) != 1 + 5:
        problem = f"expected the table's header and 5 rows, came:\n{table[:1000]}"
    report.case("--plot without a Python: says so, exit code 1, the table complete", problem)


# The test FMU PrintsAndCrashes prints two lines per step and aborts at step 50:
# what it printed reaches standard error through gatehost's pipe (the C
# runtime's descriptor and the process's standard handle both point at it),
# and every whole row before the abort is in the table.
def test_model_output_and_abort(report, p):
    cwd = working_folder(p, p.work / "gatehost" / "misbehave")
    (cwd / "dsin.txt").write_text("[start]\nprintBytes = 20\nlineBytes = 10\ncrashAt = 50\ncrashHow = 2\n")
    fmu = p.windows / "test-fmus" / "PrintsAndCrashes.fmu"
    code, out, err = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"),
                           ["--fmu", p.windows_path(fmu), "--generate", "host.ini", "--read", "1", "--steps", "100",
                            "--output", "t.csv"], cwd)
    table = (cwd / "t.csv").read_text() if (cwd / "t.csv").exists() else ""
    rows = table.splitlines()[1:]
    problem = None
    if code == 0:
        problem = f"expected a failed exit code after abort(), came 0:\n{err[-1500:]}"
    elif not all(f"gatehost: the driver says: {line}\n" in err for line in ("step 1xxx", "step 50xx", "crashAt 50")):
        problem = f"expected the model's lines on standard error, came:\n{err[-1500:]}"
    elif len(rows) != 50 or not table.endswith("\n") or any(not r.startswith(f"{i},") for i, r in enumerate(rows)):
        problem = f"expected the heading and rows 0 to 49, whole, came:\n{table[-1500:]}"
    report.case("a model that prints and aborts: its lines on standard error, every row before it kept", problem)
    # The aborted process could not remove the FMU's unpacked folder (its
    # binary was still loaded); it goes here, so that the later checks of
    # Wine's temporary folder are about their own runs.
    for left in (p.prefix / "drive_c" / "users").glob("**/mg-fmu-*"):
        shutil.rmtree(left, ignore_errors=True)


# The test FMU QuotedNames: output i (from 1) is the constant i, under names
# a parameter file line must carry back to the same variable. The file that
# the driver writes for it must be the same as on Linux, and every line of
# it must read back as its own variable: the names holding a single quote
# are left out with a comment line.
QUOTED_NAMES = ["'say \"hi\"'", "it's", "it", "x", "say \"hi\"", "a=b", ";starts like a comment",
                "  blanks at both ends  ", "[looks like a section]", "a[1,2]"]
QUOTED_NAMES_LEFT_OUT = "its name holds a single quote, where the name read back would end"
QUOTED_NAMES_CHANNELS = "".join(
    f"; channel {i} is left out: {QUOTED_NAMES_LEFT_OUT}\r\n" if "'" in name else f"{i} =  real output, '{name}'\r\n"
    for i, name in enumerate(QUOTED_NAMES, start=1))


def test_generated_names(report, p):
    cwd = working_folder(p, p.work / "gatehost" / "quoted-names")
    (cwd / "dsin.txt").write_text("")
    fmu = p.windows / "test-fmus" / "QuotedNames.fmu"
    code, out, err = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"),
                           ["--fmu", p.windows_path(fmu), "--generate", "host.ini", "--steps", "2"], cwd)
    ini = (cwd / "host.ini").read_bytes() if (cwd / "host.ini").exists() else b""
    channels = ini.split(b"[channels]\r\n", 1)[-1].decode("utf-8", errors="backslashreplace")
    # The training controls every model lists come after the model's own.
    channels = "".join(line for line in channels.splitlines(keepends=True) if "'_training." not in line)
    problem = None
    if code != 0:
        problem = f"expected exit code 0, came {code}:\n{err[-1500:]}"
    else:
        problem = compare(QUOTED_NAMES_CHANNELS, channels, "the [channels] section", "expected", "windows")
    report.case("names with quotes, =, ;, blanks, brackets: each line reads back, quotes left out", problem)
    rows = list(csv.reader(io.StringIO(out)))
    problem = None
    if len(rows) != 3:
        problem = f"expected a header and 2 rows, came:\n{out[:2000]}\n{err[-1500:]}"
    else:
        model_columns = [(h, v) for h, v in zip(rows[0][2:], rows[1][2:]) if ":_training." not in h]
        for heading, value in model_columns:
            name = heading.split(":", 1)[1]
            if name not in QUOTED_NAMES or value != str(QUOTED_NAMES.index(name) + 1):
                problem = f"column {heading!r} reads {value}, not its own variable's value"
                break
        if problem is None and len(model_columns) != 8:
            problem = f"expected the 8 columns that read back, came {rows[0]}"
    report.case("names with quotes: every column reads its own variable under Wine", problem)
    linux_fmu = p.linux / "test-fmus" / "QuotedNames.fmu"
    if linux_fmu.exists():
        lcwd = working_folder(p, p.work / "gatehost" / "quoted-names-linux")
        (lcwd / "dsin.txt").write_text("")
        p.run("linux", p.program("linux", p.bin("linux"), "gatehost"),
              ["--fmu", str(linux_fmu), "--generate", "host.ini", "--steps", "2"], lcwd)
        lini = (lcwd / "host.ini").read_bytes() if (lcwd / "host.ini").exists() else None
        report.case("names with quotes: same generated parameter file as on Linux",
                    None if lini == ini else f"expected identical files, came linux {lini!r:.300}, windows {ini!r:.300}")
    else:
        report.skip("names with quotes: same generated parameter file as on Linux",
                    f"{linux_fmu} is not built (the Linux build of the comparisons has no test FMUs)")


# ---------------------------------------------------------------- section reader

def text(*lines, end="\n"):
    return "".join(line + end for line in lines).encode("ascii")


BOM = b"\xef\xbb\xbf"
SIZED = text("[channels]", "1=abc", "2=defg")  # delivers 1=abc\0 2=defg\0 \0: 14 characters
MANY = text("[channels]", *(f"{n} = real output, 'v{n}'" for n in range(1, 400)))
GENERATED = text("[server]", "name = dymosim", "decimal_char = .", "service_path = \"\"", "",
                 "[channels]", "1 =  real output, 'bloodProperties2.sO2'", "2 =  real output, 'r1'",
                 "1001 =  real input advicedata, 'FiO2'", end="\r\n")

# (case, file content or None for a missing file, section, buffer size)
SECTION_CASES = [
    ("blanks and tabs around the key and value", text("[channels]", "  1 = r1  ", "\t2\t=\tx\t", "3 =   ",
                                                      "   = v", "a b = c d"), "channels", 200),
    ("only the first = loses its blanks", text("[channels]", "k = a = b", "k2==x"), "channels", 200),
    ("comments", text("[channels]", ";skipped", "  ; indented", "#kept", "1=a ; inline", "; last"),
     "channels", 200),
    ("lines without =", text("[channels]", "  lonely word  ", "1=a", "x"), "channels", 200),
    ("empty and blank lines", text("[channels]", "", "   ", "\t", "1=a", "", ""), "channels", 200),
    ("empty value and empty key", text("[channels]", "1=", "=2", "x="), "channels", 200),
    ("two entries without a key", text("[channels]", "=a", "1=b", " = c", "=", "2=d"), "channels", 200),
    ("section name in capitals", text("[CHANNELS]", "1=a"), "channels", 200),
    ("asked for with capitals", text("[channels]", "1=a"), "Channels", 200),
    ("blanks inside the brackets", text("[ Channels ]", "1=a"), "channels", 200),
    ("blanks before the bracket", text("  [channels]", "1=a"), "channels", 200),
    ("text after the closing bracket", text("[channels] trailing", "1=a"), "channels", 200),
    ("duplicate sections", text("[channels]", "1=a", "[other]", "2=b", "[channels]", "3=c"), "channels", 200),
    ("empty first of two sections", text("[channels]", "[channels]", "1=a"), "channels", 200),
    ("lines before any section", text("0=before", "loose", "[channels]", "1=a"), "channels", 200),
    ("[ without ]", text("[channels]", "1=a", "[broken", "2=b"), "channels", 200),
    ("[ without ] before the section", text("[channels", "1=a", "[channels]", "2=b"), "channels", 200),
    ("CR LF line ends", text("[channels]", "1=a", "2=b", end="\r\n"), "channels", 200),
    ("lone CR line ends", text("[channels]", "1=a", "2=b", end="\r"), "channels", 200),
    ("mixed line ends", b"[channels]\r\n1=a\n2=b\r3=c\r\n", "channels", 200),
    ("no line end at the end", b"[channels]\n1=a\n2=b", "channels", 200),
    ("UTF-8 byte-order mark", BOM + text("[channels]", "1=a"), "channels", 200),
    # After the mark, what is not UTF-8 becomes U+FFFD as Windows decodes it.
    ("a Latin-1 byte after a UTF-8 byte-order mark", BOM + b"[channels]\n2 = b\xe9\n", "channels", 200),
    ("UTF-8 cut short at a line end and at the file's end",
     BOM + b"[channels]\n1=a\xe2\x82\n2=\xc3\r3=b\xf0\x9f\x98 \r\n4=\xf0\x9f\x98", "channels", 200),
    ("overlong UTF-8", BOM + b"[channels]\n1=\xc0\xaf\n2=\xe0\x80\xaf\n3=\xf0\x80\x80\xaf\n4=\xe0\x9f\xbf\n",
     "channels", 200),
    ("UTF-8 of surrogates and beyond U+10FFFF",
     BOM + b"[channels]\n1=\xed\xa0\x80\n2=\xed\xa0\xbd\xed\xb8\x80\n3=\xf4\x90\x80\x80\n4=\xed\x9f\xbf\n",
     "channels", 200),
    ("bytes that start no UTF-8 character",
     BOM + b"[channels]\n1=\x80\xbf\n2=\xf5\x80\xfe\xff\n\xff = \xe2\xe2\x82\xac\n", "channels", 200),
    ("a byte that is not UTF-8 in a section name", BOM + b"[channels\xff]\n1=a\n[channels]\n2=b\n", "channels", 200),
    ("a generated parameter file", GENERATED, "channels", 100000),
    ("the [server] section of it", GENERATED, "server", 100000),
    ("missing section", text("[server]", "a=b"), "channels", 200),
    ("empty file", b"", "channels", 200),
    ("missing file", None, "channels", 200),
    ("many entries, buffer of 4096", MANY, "channels", 4096),
    *((f"two entries, buffer of {size}", SIZED, "channels", size) for size in (2, 3, 4, 6, 7, 8, 12, 13, 14, 15)),
]


def test_section_reader(report, p):
    report.group("section reader (Wine against the Linux stand-in)")
    folder = p.work / "sections"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    probes = {"windows": p.windows / "platform" / "win32" / "mg_ini_section.exe",
              "linux": p.linux / "platform" / "win32" / "mg_ini_section"}
    for number, (name, content, section, size) in enumerate(SECTION_CASES, start=1):
        ini = (folder / f"case{number:02d}.ini").resolve()
        if content is not None:
            ini.write_bytes(content)
        outs = {}
        for platform, probe in probes.items():
            path = p.windows_path(ini) if platform == "windows" else str(ini)
            code, out, err = p.run(platform, probe, [path, section, str(size)], folder)
            outs[platform] = out if code == 0 else f"exit code {code}\n{out}{err}"
        report.case(f"{name} [{section}], {size}",
                    compare(outs["windows"], outs["linux"], "delivered text", "wine", "stand-in"))


# ---------------------------------------------------------------- FMUs

# Archives of the archive fuzz target's seeds that both builds must treat
# alike: unpacked, refused before anything is written, or without a
# description.
FMU_ARCHIVE_SEEDS = ["fmu_like.zip", "stored.zip", "empty.zip", "zeros.zip", "parent.zip", "absolute.zip",
                     "symlink.zip", "case_twins.zip", "duplicates.zip", "windows_device.zip", "drive_letter.zip",
                     "backslash.zip", "nested.zip", "utf8_names.zip", "deep_at_limits.zip", "too_deep.zip",
                     "too_long.zip", "case_beyond_ascii.zip", "case_kept_apart.zip"]


def write_zip(path, names):
    """An archive of small files, written by Python's zipfile (another writer than libzip's)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in names:
            archive.writestr(name, name[-40:])
    return path


# Archives made here, too big for seeds, refused or unpacked alike.
def generated_archives(folder):
    return [write_zip(folder / "thousand_levels.zip", ["d/" * 1000 + f"f{i}" for i in range(2000)]),
            write_zip(folder / "many_at_depth.zip", ["d/" * 31 + f"f{i}" for i in range(2000)])]


EXAMPLE_FMUS = ["BouncingBall", "VanDerPol", "Feedthrough", "Stair"]
REFERENCE_FMUS = ["BouncingBall", "VanDerPol", "Feedthrough"]


def example_fmu(build, version, model):
    """version: fmi2, fmi3, or fmi1/me and fmi1/cs (FMI 1.0's archive per interface)."""
    return build / "bin" / "examples" / version / f"{model}.fmu"


def version_of(fmu):
    """fmi1, fmi2 or fmi3, from where the example FMU lies."""
    return fmu.parent.parent.name if fmu.parent.parent.name == "fmi1" else fmu.parent.name


def reference_fmus(p):
    """The Reference FMUs' folder, and why it can't be used (None when it can)."""
    folder = Path(os.environ.get("MODELGATE_REFERENCE_FMUS") or p.source.parent / "shared" / "fmus")
    if folder.is_dir():
        return folder, None
    return folder, f"Reference FMUs not found at {folder}: set MODELGATE_REFERENCE_FMUS"


def test_fmu_import(report, p):
    report.group("FMU import (unpacking and descriptions, Wine against Linux)")
    # One archive for both sides: the Windows build's, with its win32 (and win64) binaries.
    fmus = [example_fmu(p.windows, version, model) for version in ("fmi2", "fmi3", "fmi1/me", "fmi1/cs")
            for model in EXAMPLE_FMUS]
    report.case("the example FMUs are there",
                None if all(fmu.is_file() for fmu in fmus) else f"missing: {[str(f) for f in fmus if not f.is_file()]}")
    fmus = [fmu for fmu in fmus if fmu.is_file()]
    # The 64-bit Windows binaries come with the 64-bit mingw compiler.
    with_64 = shutil.which("x86_64-w64-mingw32-gcc") is not None
    for fmu in fmus:
        version, model = version_of(fmu), fmu.stem
        folders = ["x86-windows", "x86_64-windows"] if version == "fmi3" else ["win32", "win64"]
        wanted = [f"binaries/{folder}/{model}.dll" for folder in folders[:2 if with_64 else 1]]
        with zipfile.ZipFile(fmu) as archive:
            came = sorted(name for name in archive.namelist() if name.endswith(".dll"))
        report.case(f"{fmu.parent.relative_to(fmu.parents[2]) if version == 'fmi1' else version}/{fmu.name}: the Windows binaries {', '.join(folders[:2 if with_64 else 1])}",
                    None if came == sorted(wanted) else f"expected {sorted(wanted)}, came {came}")
    references, why_not = reference_fmus(p)
    if why_not is None:
        found = sorted(references.glob("fmi*/*.fmu"))
        report.case("the Reference FMUs are there", None if len(found) == 6 else f"expected 6 FMUs, found {found}")
        fmus += found
    else:
        report.skip("the Reference FMUs unpacked and read, against Linux", why_not)
    seeds = [p.source / "tests" / "fuzz" / "corpus" / "fmu_archive" / name for name in FMU_ARCHIVE_SEEDS]
    probes = {"windows": p.windows / "platform" / "fmi" / "mg_fmu_probe.exe",
              "linux": p.linux / "platform" / "fmi" / "mg_fmu_probe"}
    folder = p.work / "fmu"
    folder.mkdir(parents=True, exist_ok=True)
    # An FMU's own path may hold blanks and letters beyond ASCII.
    odd = folder / "a folder, café" / "BouncingBall.fmu"
    odd.parent.mkdir(exist_ok=True)
    if fmus:
        shutil.copy2(fmus[0], odd)
    generated = generated_archives(folder)
    for archive in fmus + seeds + ([odd] if fmus else []) + generated:
        source = "reference " if why_not is None and references in archive.parents else ""
        label = f"{source}{archive.parent.name}/{archive.name}"
        outs = {}
        for platform, probe in probes.items():
            path = p.windows_path(archive) if platform == "windows" else str(archive)
            code, out, err = p.run(platform, probe, [path], folder)
            outs[platform] = f"exit code {code}\n{out}{err}"
        report.case(f"{label}: the same files and description", compare(outs["linux"], outs["windows"], "probe output"))
        report.case(f"{label}: the private folder is removed",
                    None if "folder removed: no" not in outs["windows"] + outs["linux"] else outs["windows"])
    left = sorted(str(path) for path in (p.prefix / "drive_c" / "users").glob("**/mg-fmu-*"))
    report.case("nothing left in Wine's temporary folder", None if not left else "left: " + ", ".join(left))


# ---------------------------------------------------------------- FMU model library

# The example FMUs (and the Reference FMUs, but Stair) run through gatehost
# --fmu (the FMU model library as the driver's dymosim.dll), under each
# interface. Feedthrough's variables come in the same order in both, so the
# channels written are the same.
LIMITER_RUN = ["--steps", "450", "--write", "1001=1@100", "--write", "1001=0.1@200"]
FMU_MODEL_RUNS = [
    ("BouncingBall", "ModelExchange", ["--steps", "150"]),
    ("BouncingBall", "CoSimulation", ["--steps", "150"]),
    ("VanDerPol", "ModelExchange", ["--steps", "300"]),
    ("VanDerPol", "CoSimulation", ["--steps", "300"]),
    ("Feedthrough", "ModelExchange", ["--steps", "10", "--write", "1001=0.5@2", "--write", "1003=7@4"]),
    ("Feedthrough", "CoSimulation", ["--steps", "10", "--write", "1001=0.5@2", "--write", "1003=7@4"]),
    ("Stair", "ModelExchange", ["--steps", "250"]),
    ("Stair", "CoSimulation", ["--steps", "250"]),
    # The set point's jump puts the output at its limit at once (an event
    # after the write), and the integral reaches it again at t = 4.
    ("LimitedController", "ModelExchange", LIMITER_RUN),
    ("LimitedController", "CoSimulation", LIMITER_RUN),
]
# FMI 3.0 (x86-windows binaries): the same runs; Feedthrough's writes go to
# Float32, Float64, Int8 (one refused), UInt64 and Enumeration inputs.
FMU3_WRITES = ["--steps", "10", "--write", "1001=0.1@2", "--write", "1003=7@4", "--write", "1005=300@3", "--write", "1005=-5@5",
               "--write", "1012=9007199254740993@2", "--write", "1014=2@3"]
# FMI 1.0 (win32 binaries): the same runs, each interface its own archive,
# the same channels as FMI 2.0.
FMU_MODEL_RUNS = [("fmi2",) + run for run in FMU_MODEL_RUNS] + [
    ("fmi3", model, interface, FMU3_WRITES if model == "Feedthrough" else args)
    for model, interface, args in FMU_MODEL_RUNS] + [
    ("fmi1/me" if interface == "ModelExchange" else "fmi1/cs", model, interface, args)
    for model, interface, args in FMU_MODEL_RUNS if model in EXAMPLE_FMUS]


def in_process_folder(version):
    return "x86-windows" if version == "fmi3" else "win32"


def test_fmu_model(report, p):
    report.group("FMU model library")
    references, why_not = reference_fmus(p)
    runs_of = [("example", run) for run in FMU_MODEL_RUNS]
    runs_of += [("reference", run) for run in FMU_MODEL_RUNS if run[1] in REFERENCE_FMUS and not run[0].startswith("fmi1")]
    windows_tables = {}
    for source, (version, model, interface, args) in runs_of:
        name = f"{model} ({version}), {interface}" + (", Reference FMU" if source == "reference" else "")
        if source == "reference" and why_not is not None:
            report.skip(name, why_not)
            continue
        runs = {}
        for platform in ("linux", "windows"):
            cwd = p.work / "fmu-model" / re.sub(r"\W+", "-", name) / platform
            shutil.rmtree(cwd, ignore_errors=True)
            cwd.mkdir(parents=True)
            (cwd / "dsin.txt").write_text(f"[experiment]\nInterface = {interface}\n")
            # Each side's own build of an example carries that side's binary.
            fmu = (references / version / f"{model}.fmu" if source == "reference"
                   else example_fmu(p.windows if platform == "windows" else p.linux, version, model))
            fmu_text = p.windows_path(fmu) if platform == "windows" else str(fmu)
            ini = cwd / "host.ini"
            ini_text = p.windows_path(ini) if platform == "windows" else str(ini)
            run_args = ["--fmu", fmu_text, "--generate", ini_text] + args
            code, out, err = p.run(platform, p.program(platform, p.bin(platform), "gatehost"), run_args, cwd)
            runs[platform] = (code, out, ini.read_bytes() if ini.exists() else None, err)
        (lcode, lout, lini, lerr), (wcode, wout, wini, werr) = runs["linux"], runs["windows"]
        steps = int(args[args.index("--steps") + 1])
        problem = both_ran(("linux", "windows"), (lcode, lout, lerr), (wcode, wout, werr), steps)
        report.case(f"{name}: the {in_process_folder(version)} binary through modelgate.dll", problem)
        report.case(f"{name}: same table as on Linux, values to {TABLE_TOLERANCE:g}", compare_tables(lout, wout))
        if source == "example":
            windows_tables[(version[:4], model, interface)] = wout
        if model == "LimitedController":
            rows = [line.split(",") for line in wout.splitlines()]
            y = rows[0].index(next((h for h in rows[0] if h.endswith(":y")), rows[0][0])) if rows else 0
            came = [rows[k + 1][y] for k in (100, 101, 440)] if len(rows) > 441 else None
            report.case(f"{name}: the limit acts at the write and at the crossing",
                        None if came == ["0", "12", "12"]
                        else f"expected y 0, 12, 12 in the rows of t=1.00, 1.01, 4.40, came {came}")
        report.case(f"{name}: same generated parameter file",
                    None if lini == wini and lini is not None
                    else f"expected identical files, came linux {lini!r:.200}, windows {wini!r:.200}")
    # FMI 1.0 against its 2.0 twin under Wine: co-simulation bit for bit,
    # model exchange within the tolerance.
    for (version, model, interface), table in sorted(windows_tables.items()):
        twin = windows_tables.get(("fmi2", model, interface))
        if version != "fmi1" or twin is None:
            continue
        if interface == "CoSimulation":
            problem = None if table == twin else compare(twin, table, "table", "fmi2", "fmi1")
        else:
            problem = compare_tables(twin, table)
        report.case(f"{model} (fmi1), {interface}: the FMI 2.0 twin's table under Wine"
                    f"{' bit for bit' if interface == 'CoSimulation' else f', values to {TABLE_TOLERANCE:g}'}",
                    problem)
    test_heat_rod(report, p)
    test_stale_folders(report, p)
    left = sorted(str(path) for path in (p.prefix / "drive_c" / "users").glob("**/mg-fmu-*"))
    report.case("FMU model library: nothing left in Wine's temporary folder",
                None if not left else "left: " + ", ".join(left))


def test_heat_rod(report, p):
    """The 1000-state heat rod through KLU under Wine: its Jacobian from the
    FMU's directional derivatives gives the table of finite differences,
    within the solver's tolerance."""
    runs = {}
    for name in ("HeatRod", "HeatRodDirectional"):
        cwd = p.work / "fmu-model" / name
        shutil.rmtree(cwd, ignore_errors=True)
        cwd.mkdir(parents=True)
        fmu = p.windows / "test-fmus" / f"{name}.fmu"
        code, out, err = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"),
                               ["--fmu", p.windows_path(fmu), "--generate", p.windows_path(cwd / "host.ini"),
                                "--read", "2001,2002", "--steps", "20"], cwd)
        log = (cwd / "dslog.txt").read_text(errors="replace") if (cwd / "dslog.txt").exists() else ""
        runs[name] = (code, out, err, log)
    (dcode, dout, derr, _), (xcode, xout, xerr, xlog) = runs["HeatRod"], runs["HeatRodDirectional"]
    problem = both_ran(("finite differences", "directional derivatives"), (dcode, dout, derr), (xcode, xout, xerr), 20)
    used = "3 products of the model's directional derivatives per Jacobian"
    if problem is None and used not in xlog:
        problem = f"expected '{used}' in dslog.txt:\n{xlog[-1500:]}"
    if problem is None:
        for drow, xrow in zip(dout.splitlines()[1:], xout.splitlines()[1:]):
            dvalues, xvalues = [float(v) for v in drow.split(",")[2:]], [float(v) for v in xrow.split(",")[2:]]
            if any(abs(d - x) > 1e-5 * abs(d) for d, x in zip(dvalues, xvalues)):
                problem = f"expected {drow} within 1e-5, came {xrow}"
                break
    report.case("HeatRod (1000 states, KLU): the directional derivatives' table is the finite differences'", problem)


def hold_unpacked(p, fmu, out):
    """mg_fmu_probe --hold under Wine: the running process, once its FMU is unpacked, and its new folder."""
    temp_root = p.prefix / "drive_c" / "users"
    before = set(temp_root.glob("**/mg-fmu-*"))
    probe = p.windows / "platform" / "fmi" / "mg_fmu_probe.exe"
    with open(out, "wb") as stdout:
        process = subprocess.Popen(["wine", str(probe), "--hold", p.windows_path(fmu)], env=p.env,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + RUN_LIMIT_SECONDS
    while b"unpacked" not in out.read_bytes() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    made = sorted(set(temp_root.glob("**/mg-fmu-*")) - before)
    return process, (made[0] if len(made) == 1 else None)


def test_stale_folders(report, p):
    """A run killed with its FMU unpacked leaves its folder; the next start of
    the FMU model library (gatehost --fmu) removes it, and leaves alone a live
    run's folder, a folder without the owner marker and a link to a stale
    folder elsewhere (Wine shows a Unix link as a reparse point)."""
    fmu = p.windows / "test-fmus" / "TimeEvent.fmu"
    work = p.work / "stale-folders"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    live, live_folder = hold_unpacked(p, fmu, work / "live.txt")
    killed, killed_folder = hold_unpacked(p, fmu, work / "killed.txt")
    killed.kill()
    killed.wait()
    problem = None
    if live_folder is None or killed_folder is None:
        problem = f"expected a folder of each run, came {live_folder}, {killed_folder}"
    else:
        temp = killed_folder.parent
        unmarked = temp / "mg-fmu-unmarked"
        unmarked.mkdir()
        (unmarked / "file.txt").write_text("kept")
        elsewhere = work / "mg-fmu-elsewhere"
        shutil.copytree(killed_folder, elsewhere)
        link = temp / "mg-fmu-link"
        link.symlink_to(elsewhere, target_is_directory=True)
        cwd = work / "run"
        cwd.mkdir()
        (cwd / "dsin.txt").write_text("")
        code, _, err = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"),
                             ["--fmu", p.windows_path(fmu), "--generate", "host.ini", "--steps", "2"], cwd)
        wrong = []
        if code != 0:
            wrong.append(f"gatehost: exit code {code}: {err[-1000:]}")
        if killed_folder.exists():
            wrong.append(f"the killed run's folder stays: {killed_folder}")
        if not (live_folder / "modelDescription.xml").exists():
            wrong.append(f"the live run's folder went: {live_folder}")
        if not (unmarked / "file.txt").exists():
            wrong.append("the folder without a marker went")
        if not link.is_symlink() or not (elsewhere / "modelDescription.xml").exists():
            wrong.append("the link or what it points to went")
        problem = "\n".join(wrong) or None
        link.unlink(missing_ok=True)
        shutil.rmtree(unmarked, ignore_errors=True)
    live.kill()
    live.wait()
    if live_folder is not None:
        shutil.rmtree(live_folder, ignore_errors=True)
    report.case("a killed run's folder is removed at the next start; a live run's, an unmarked one, a link stay",
                problem)


# ---------------------------------------------------------------- time

def last_recorded_time(mat):
    """(time of data_2's last row, its row count) from a dsres.mat, or None."""
    name = mat.find(b"data_2\x00")
    if name < 20:
        return None
    length, columns = struct.unpack_from("<ii", mat, name - 16)
    if length <= 0 or len(mat) < name + 8 * length:
        return None
    return struct.unpack_from("<d", mat, len(mat) - 8 * length)[0], columns


def shortest(value):
    """A double as the log writes it (the shortest text that reads back)."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def time_column(mat):
    """data_2's time column from a dsres.mat, as the bytes of its doubles, or None."""
    name = mat.find(b"data_2\x00")
    if name < 20:
        return None
    length, columns = struct.unpack_from("<ii", mat, name - 16)
    start = name + len(b"data_2\x00")
    if length <= 0 or len(mat) < start + 8 * length * columns:
        return None
    return b"".join(mat[start + 8 * length * k:start + 8 * length * k + 8] for k in range(columns))


def time_run(p, name, fmu, dsin, steps, extra, platform="windows"):
    cwd = p.work / "time" / platform / re.sub(r"\W+", "-", name)
    shutil.rmtree(cwd, ignore_errors=True)
    cwd.mkdir(parents=True)
    (cwd / "dsin.txt").write_text(dsin)
    path = p.windows_path if platform == "windows" else str
    run_args = ["--fmu", path(fmu), "--generate", path(cwd / "host.ini"), "--steps", str(steps)] + extra
    code, out, err = p.run(platform, p.program(platform, p.bin(platform), "gatehost"), run_args, cwd)
    log = (cwd / "dslog.txt").read_text(errors="replace") if (cwd / "dslog.txt").exists() else ""
    return cwd, code, out, err, log


def test_time(report, p):
    """The n-th cycle of 0.01 ends at n x 0.01 rounded once, not at a running
    sum: a time event at a whole second shows in the row of that time (a sum
    reached 2.99999999999998 after 300 cycles and showed it at 3.01), for
    TimeEvent's one event and Stair's every second, and a million cycles end
    at 10000 exactly, in the log and in dsres.mat."""
    report.group("time")
    fmus = p.windows / "test-fmus"
    for fmu_name in ("TimeEvent", "TimeEvent3"):
        for interface in ("ModelExchange", "CoSimulation"):
            for second in (3, 8):
                name = f"{fmu_name}, {interface}, event at t={second}"
                steps = 100 * second + 2
                _, code, out, err, log = time_run(
                    p, name, fmus / f"{fmu_name}.fmu",
                    f"[experiment]\nInterface = {interface}\n[start]\nswitchTime = {second}\n", steps, [])
                rows = [line.split(",") for line in out.splitlines()]
                level = rows[0].index(next((h for h in rows[0] if h.endswith(":level")), rows[0][0])) if rows else 0
                end = f"ended at t={shortest(steps * 0.01)};"
                problem = None
                if code != 0:
                    problem = f"expected exit code 0, came {code}:\n{err[-1500:]}"
                elif len(rows) != steps + 1 or not rows[0][level].endswith(":level"):
                    problem = f"expected a header with level and {steps} rows, came:\n{out[:1500]}"
                elif (rows[100 * second][level], rows[100 * second + 1][level]) != ("0", "1"):
                    problem = (f"expected level 0 at t={second - 0.01:.2f} and 1 at t={second}.00, came "
                               f"{','.join(rows[100 * second])} and {','.join(rows[100 * second + 1])}")
                elif end not in log:
                    problem = f"expected '{end}' in dslog.txt:\n{log[-1500:]}"
                report.case(f"{name}: shows in the row of t={second}.00", problem)

    for version in ("fmi2", "fmi3"):
        for interface in ("ModelExchange", "CoSimulation"):
            name = f"Stair ({version}), {interface}"
            _, code, out, err, _ = time_run(p, name, example_fmu(p.windows, version, "Stair"),
                                            f"[experiment]\nInterface = {interface}\n", 802, [])
            rows = [line.split(",") for line in out.splitlines()]
            counter = next((i for i, h in enumerate(rows[0]) if h.endswith(":counter")), None) if rows else None
            problem = None
            if code != 0:
                problem = f"expected exit code 0, came {code}:\n{err[-1500:]}"
            elif counter is None or len(rows) != 803:
                problem = f"expected a header with counter and 802 rows, came:\n{out[:1500]}"
            else:
                wrong = [row for step, row in enumerate(rows[1:]) if float(row[counter]) != 1 + step // 100]
                if wrong:
                    problem = ("expected the count of whole seconds passed in every row, first wrong: "
                               + ",".join(wrong[0]))
            report.case(f"{name}: steps in the rows of t=1.00, 2.00, ... 8.00", problem)

    # The grid's times come from a fused multiply-add of our own: mingw's
    # is one ulp off at 28 of the first 100001 runs (the first at 68.35).
    name = "a million cycles of 0.01"
    runs = {}
    for platform in ("windows", "linux"):
        # An example FMU: the Linux build of the comparisons has no test FMUs.
        fmu = example_fmu(p.windows if platform == "windows" else p.linux, "fmi2", "Feedthrough")
        runs[platform] = time_run(p, name, fmu, "[experiment]\nInterface = CoSimulation\n", 1000000,
                                  ["--read", "1", "--output", "t.csv"], platform)
    cwd, code, _, err, log = runs["windows"]
    mat = (cwd / "dsres.mat").read_bytes() if (cwd / "dsres.mat").exists() else b""
    problem = None
    if code != 0:
        problem = f"expected exit code 0, came {code}:\n{err[-1500:]}"
    elif "statistics: 1000000 runs, 0 failed, ended at t=10000;" not in log:
        problem = f"expected 'ended at t=10000;' after 1000000 runs in dslog.txt:\n{log[-1500:]}"
    elif last_recorded_time(mat) != (10000.0, 1000001):
        problem = f"expected dsres.mat's last of 1000001 rows at t=10000, came {last_recorded_time(mat)}"
    report.case(f"{name}: end at t=10000 exactly, in dslog.txt and dsres.mat", problem)

    linux_cwd, linux_code, _, linux_err, _ = runs["linux"]
    linux_mat = (linux_cwd / "dsres.mat").read_bytes() if (linux_cwd / "dsres.mat").exists() else b""
    times = {"windows": time_column(mat), "linux": time_column(linux_mat)}
    problem = None
    if linux_code != 0:
        problem = f"expected the Linux run's exit code 0, came {linux_code}:\n{linux_err[-1500:]}"
    elif times["linux"] is None or times["windows"] is None or len(times["linux"]) != 8 * 1000001:
        problem = f"expected 1000001 times from both, came {[len(t or b'') // 8 for t in times.values()]}"
    elif times["linux"] != times["windows"]:
        row = next(k for k in range(1000001) if times["linux"][8 * k:8 * k + 8] != times["windows"][8 * k:8 * k + 8])
        linux_t, windows_t = (struct.unpack_from("<d", times[side], 8 * row)[0] for side in ("linux", "windows"))
        problem = f"expected the same times bit for bit, first differing row {row}: linux {linux_t!r}, windows {windows_t!r}"
    report.case(f"{name}: dsres.mat's time column the same as Linux's, bit for bit", problem)
    for run in runs.values():
        shutil.rmtree(run[0], ignore_errors=True)


# ---------------------------------------------------------------- live page

def test_live(report, p):
    """gatehost.exe --serve answers on loopback, and a write from the page's
    protocol reaches the model."""
    report.group("gatehost --serve")
    cwd = working_folder(p, p.work / "live")
    command = ["wine", str(p.program("windows", p.bin("windows"), "gatehost")), "--generate", "host.ini",
               "--serve", "0"]
    out_path, err_path = cwd / "out.txt", cwd / "err.txt"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        process = subprocess.Popen(command, cwd=cwd, env=p.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    problem = None
    try:
        deadline = time.time() + 60
        match = None
        while match is None and time.time() < deadline and process.poll() is None:
            time.sleep(0.2)
            match = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})", out_path.read_text(errors="replace"))
        if match is None:
            problem = f"no address printed; standard error:\n{err_path.read_text(errors='replace')[-1500:]}"
        else:
            port, token = int(match.group(1)), match.group(2)

            def post(path, body):
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                connection.request("POST", path, body=json.dumps(body),
                                   headers={"Content-Type": "application/json", "X-Modelgate-Token": token})
                response = connection.getresponse()
                data = response.read()
                connection.close()
                return response.status, data

            status, data = post("/api/write", {"channel": 1001, "value": 0.5})
            reply = json.loads(data) if data else {}
            if status != 200 or reply.get("readBack") != 0.5:
                problem = f"expected the write to read back 0.5, came HTTP {status}: {data[:300]!r}"
            else:
                status, data = post("/api/control", {"action": "stop"})
                code = process.wait(timeout=60)
                if status != 200 or code != 0:
                    problem = f"stop: HTTP {status}, exit code {code}"
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    report.case("gatehost.exe --serve: answers on loopback, a write reaches the model, stop ends it", problem)


# The binaries folder each kind of copy keeps, by FMI version.
KEPT_BINARIES = {"win32": {"fmi1/me": "win32", "fmi1/cs": "win32", "fmi2": "win32", "fmi3": "x86-windows"},
                 "win64": {"fmi1/me": "win64", "fmi1/cs": "win64", "fmi2": "win64", "fmi3": "x86_64-windows"}}


def strip_binaries(fmu, target, keep):
    """A copy of the FMU whose binaries/ holds only the folder keep."""
    with zipfile.ZipFile(fmu) as source, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as copy:
        for entry in source.infolist():
            parts = entry.filename.split("/")
            if parts[0] == "binaries" and len(parts) > 1 and parts[1] not in ("", keep):
                continue
            copy.writestr(entry, source.read(entry))


def servers_running(p):
    """This run's FMU servers still running: those started from this build's
    folder (another run on the same machine has servers of its own)."""
    ours = [str(p.windows.resolve()).encode(), p.windows_path(p.windows).encode(),
            p.windows_path(p.windows).lower().encode()]
    found = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            text = cmdline.read_bytes()
        except OSError:
            continue
        if b"fmuserver" in text and any(folder in text or folder in text.lower() for folder in ours):
            found.append(cmdline.parent.name)
    return found


# Our test FMUs run with their win32 binary in process and their win64 one
# through the server: the same tables.
FIXTURE_SERVER_RUNS = [(model, interface) for model in ("TimeEvent", "TimeEvent3", "StateEventLoop", "Array3")
                       for interface in ("ModelExchange", "CoSimulation")
                       if not (model in ("StateEventLoop", "Array3") and interface == "CoSimulation")]

# ProcessFault's faults (fault = N at t = 0.5) and what the server's end is
# called on Windows: abort() of the C runtime exits with code 3.
SERVER_FAULTS = [(1, "was ended by exception 0xC0000005"), (2, "exited with code 3"),
                 (3, "did not answer within 1 s, the limit of a call (ServerTimeout), and was ended"), (4, "exited with code 3")]


def run_in(p, cwd, fmu, dsin, steps):
    """gatehost.exe in a fresh folder with dsin.txt; (code, out, err, dslog.txt)."""
    shutil.rmtree(cwd, ignore_errors=True)
    cwd.mkdir(parents=True)
    (cwd / "dsin.txt").write_text(dsin)
    program = p.program("windows", p.bin("windows"), "gatehost")
    code, out, err = p.run("windows", program, ["--fmu", p.windows_path(fmu), "--generate",
                                                 p.windows_path(cwd / "host.ini"), "--steps", str(steps)], cwd)
    log = (cwd / "dslog.txt").read_text(errors="replace") if (cwd / "dslog.txt").exists() else ""
    return code, out, err, log


def test_fmu_server_fixtures(report, p):
    win32, win64 = p.windows / "test-fmus", p.windows / "win64" / "test-fmus"
    for model, interface in FIXTURE_SERVER_RUNS:
        dsin = f"[experiment]\nInterface = {interface}\n"
        folder = p.work / "fmu-server-fixtures" / f"{model}-{interface}"
        icode, iout, ierr, _ = run_in(p, folder / "win32", win32 / f"{model}.fmu", dsin, 120)
        scode, sout, serr, slog = run_in(p, folder / "win64", win64 / f"{model}.fmu", dsin, 120)
        problem = None
        if icode != 0 or scode != 0:
            problem = f"expected exit code 0 on both, came {icode}, {scode}\n{ierr[-1500:]}\n{serr[-1500:]}"
        elif "binary runs in the FMU server" not in slog:
            problem = f"expected the log to say the server runs the binary, came:\n{slog[:2000]}"
        report.case(f"{model}, {interface}: the win64 build through the server", problem)
        report.case(f"{model}, {interface}: the same table as the win32 build in process",
                    compare_tables(iout, sout))
        # The win32 build in the 32-bit server, as Process = separate asks.
        pcode, pout, perr, plog = run_in(p, folder / "separate", win32 / f"{model}.fmu",
                                         dsin + "Process = separate\n", 120)
        problem = None
        if pcode != 0:
            problem = f"expected exit code 0, came {pcode}\n{perr[-1500:]}"
        elif "fmuserver.exe), as dsin.txt's Process = separate asks" not in plog:
            problem = f"expected the log to say the 32-bit server runs the binary, came:\n{plog[:2000]}"
        report.case(f"{model}, {interface}: the win32 build in fmuserver.exe (Process = separate)", problem)
        report.case(f"{model}, {interface}: Process = separate gives the same table as in process",
                    compare_tables(iout, pout))
    for model in ("ProcessFault", "ProcessFault3"):
        for interface in ("CoSimulation", "ModelExchange"):
            for fault, cause in SERVER_FAULTS:
                # Stopping at every run's end: the model is not evaluated past the fault's time early.
                dsin = f"[experiment]\nInterface = {interface}\nServerTimeout = 1\nRunEnds = Stop\n[start]\nfault = {fault}\n"
                cwd = p.work / "fmu-server-faults" / f"{model}-{interface}-{fault}"
                code, out, err, log = run_in(p, cwd, win64 / f"{model}.fmu", dsin, 100)
                said = re.search(r"the FMU's binary runs no more at t = ([0-9.e+-]+): (.*)", log)
                problem = None
                if code != 1 or len(out.splitlines()) != 101:
                    problem = f"expected exit code 1 (runs failed) and 100 rows, came {code}, {len(out.splitlines()) - 1}\n{err[-1500:]}"
                elif said is None or cause not in said.group(2):
                    problem = f"expected the fault's message naming '{cause}', came:\n{log[-2000:]}"
                elif not 0.48 <= float(said.group(1)) <= 0.51:
                    problem = f"expected the fault at t = 0.49 or 0.5, came {said.group(1)}"
                elif "modelgate: the FMU's binary runs no more" not in err:
                    problem = f"expected the message on standard error, came:\n{err[-1500:]}"
                report.case(f"{model}, {interface}, fault {fault}: the host finishes and says why", problem)


def test_fmu_server(report, p):
    report.group("FMU server (64-bit binaries under the 32-bit host)")
    test_fmu_server_fixtures(report, p)
    references, why_not = reference_fmus(p)
    program = p.program("windows", p.bin("windows"), "gatehost")
    runs_of = [("example", run) for run in FMU_MODEL_RUNS]
    runs_of += [("reference", run) for run in FMU_MODEL_RUNS if run[1] in REFERENCE_FMUS and not run[0].startswith("fmi1")]
    for source, (version, model, interface, args) in runs_of:
        name = f"{model} ({version}), {interface}" + (", Reference FMU" if source == "reference" else "")
        if source == "reference" and why_not is not None:
            report.skip(name, why_not)
            continue
        original = (references / version / f"{model}.fmu" if source == "reference"
                    else example_fmu(p.windows, version, model))
        runs = {}
        for kind in ("win32", "win64"):
            cwd = p.work / "fmu-server" / re.sub(r"\W+", "-", name) / kind
            shutil.rmtree(cwd, ignore_errors=True)
            cwd.mkdir(parents=True)
            (cwd / "dsin.txt").write_text(f"[experiment]\nInterface = {interface}\n")
            fmu = cwd / f"{model}.fmu"
            strip_binaries(original, fmu, KEPT_BINARIES[kind][version])
            run_args = ["--fmu", p.windows_path(fmu), "--generate", p.windows_path(cwd / "host.ini")] + args
            code, out, err = p.run("windows", program, run_args, cwd)
            log = (cwd / "dslog.txt").read_text(errors="replace") if (cwd / "dslog.txt").exists() else ""
            runs[kind] = (code, out, err, log)
        (icode, iout, ierr, _), (scode, sout, serr, slog) = runs["win32"], runs["win64"]
        steps = int(args[args.index("--steps") + 1])
        problem = both_ran(("in process", "server"), (icode, iout, ierr), (scode, sout, serr), steps)
        if problem is None and "binary runs in the FMU server" not in slog:
            problem = f"expected the log to say the server runs the binary, came:\n{slog[:2000]}"
        kept = KEPT_BINARIES["win64"][version]
        report.case(f"{name}: only the {kept} binary, through fmuserver-win64.exe", problem)
        report.case(f"{name}: same table as the {KEPT_BINARIES['win32'][version]} binary in process, values to "
                    f"{TABLE_TOLERANCE:g}", compare_tables(iout, sout))
    finish_fmu_server(report, p)


def finish_fmu_server(report, p):
    left = sorted(str(path) for path in (p.prefix / "drive_c" / "users").glob("**/mg-fmu-*"))
    report.case("FMU server: nothing left in Wine's temporary folder", None if not left else "left: " + ", ".join(left))
    running = servers_running(p)
    report.case("FMU server: no server left running", None if not running else f"processes {running}")


# ---------------------------------------------------------------- snapshots

def table_columns(out):
    """The table's model columns by header (the training channels left out)."""
    lines = out.splitlines()
    if not lines:
        return {}
    header = lines[0].split(",")
    rows = [line.split(",") for line in lines[1:]]
    return {name: [row[i] for row in rows] for i, name in enumerate(header)
            if name not in ("step", "time") and ":_training." not in name}


def channel_in(ini, name):
    for line in ini.read_text(errors="replace").splitlines():
        if line.rstrip().endswith(f"'{name}'"):
            return line.split("=")[0].strip()
    return None


def same_rows(columns, first, second, count):
    """None when rows first.. and second.. hold the same text in every column."""
    for name, cells in columns.items():
        if len(cells) < second + count:
            return f"{name}: expected {second + count} rows, came {len(cells)}"
        for row in range(count):
            if cells[first + row] != cells[second + row]:
                return f"{name}: row {first + row} was {cells[first + row]}, row {second + row} {cells[second + row]}"
    return None if columns else "no columns"


def snapshot_session(p, platform, cwd, model_args, steps, writes, dsin=None):
    """gatehost in cwd with the parameter file generated first; writes by control name."""
    if dsin is not None:
        (cwd / "dsin.txt").write_text(dsin)
    program = p.program(platform, p.bin(platform), "gatehost")
    code, _, err = p.run(platform, program, model_args + ["--generate", "p.ini", "--steps", "1"], cwd)
    if code != 0:
        return code, "", err
    args = model_args + ["--params", "p.ini", "--steps", str(steps)]
    for control, number, step in writes:
        args += ["--write", f"{channel_in(cwd / 'p.ini', control)}={number}@{step}"]
    return p.run(platform, program, args, cwd)


def test_snapshots(report, p):
    """The instructor's controls through modelgate.dll under Wine: snapshot 1
    saved at step 30, saved again at step 50 and restored at step 100 repeats
    rows 51 to 100 bit for bit, for the bundled model and a co-simulation FMU, as do the rows
    after going back to points kept in memory; a new process starts
    from the file through dsin.txt; a snapshot written on Linux restores on
    Windows (same byte order, same doubles)."""
    report.group("snapshots")
    # Snapshot 1 saved twice: the second file replaces the first (MoveFileEx).
    writes = [("_training.save", 1, 30), ("_training.save", 0, 31), ("_training.save", 1, 50),
              ("_training.restore", 1, 100)]
    vanderpol = p.windows / "bin" / "examples" / "fmi2" / "VanDerPol.fmu"
    sessions = [("the bundled model", [], None),
                ("VanDerPol (FMI 2.0), co-simulation", ["--fmu", p.windows_path(vanderpol)],
                 "[experiment]\nInterface = CoSimulation\n")]
    for name, model_args, dsin in sessions:
        cwd = working_folder(p, p.work / "snapshots" / re.sub(r"\W+", "-", name))
        code, out, err = snapshot_session(p, "windows", cwd, model_args, 150, writes, dsin)
        problem = f"exit code {code}: {err[-1500:]}" if code != 0 else same_rows(table_columns(out), 51, 101, 49)
        report.case(f"{name}: the rows after the restore repeat those after the save", problem)

    # Points kept every 0.5 s for 1.5 s: at t=2 back to the oldest (t=1),
    # at t=2 again to the middle one (t=1.5).
    back = [("_training.backtrack", -3, 200), ("_training.backtrack", -2, 300)]
    for name, model_args, dsin in sessions:
        cwd = working_folder(p, p.work / "snapshots" / ("back-" + re.sub(r"\W+", "-", name)))
        kept = (dsin if dsin is not None else (cwd / "dsin.txt").read_text() + "\n[experiment]\n") + \
            "BacktrackEvery = 0.5\nBacktrackSpan = 1.5\n"
        code, out, err = snapshot_session(p, "windows", cwd, model_args, 400, back, kept)
        columns = table_columns(out)
        problem = f"exit code {code}: {err[-1500:]}" if code != 0 else (
            same_rows(columns, 101, 201, 99) or same_rows(columns, 151, 301, 49))
        report.case(f"{name}: the rows after going back to each kept point repeat those after it", problem)

    test_snapshots_in_server(report, p, writes, back)

    base = p.work / "snapshots" / "restart"
    cwd = working_folder(p, base / "windows")
    code, out, err = snapshot_session(p, "windows", cwd, [], 100, [("_training.save", 3, 50)])
    first = table_columns(out)
    (cwd / "dsin.txt").write_text((cwd / "dsin.txt").read_text() + "\n[experiment]\nStartFrom = snapshot-3.mgsnap\n")
    code2, out2, err2 = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"),
                              ["--params", "p.ini", "--steps", "40"], cwd)
    second = table_columns(out2)
    problem = None
    if code != 0 or code2 != 0:
        problem = f"exit codes {code}, {code2}: {err[-800:]} {err2[-800:]}"
    else:
        problem = same_rows({k: first[k][51:90] + second[k][1:40] for k in first if k in second}, 0, 39, 39)
    report.case("a new Windows process goes on from snapshot-3.mgsnap through dsin.txt", problem)

    linux = working_folder(p, base / "linux")
    code, _, err = snapshot_session(p, "linux", linux, [], 60, [("_training.save", 5, 50)])
    windows = working_folder(p, base / "from-linux")
    if code == 0 and (linux / "snapshot-5.mgsnap").exists():
        shutil.copy2(linux / "snapshot-5.mgsnap", windows / "snapshot-5.mgsnap")
    (windows / "dsin.txt").write_text((windows / "dsin.txt").read_text() + "\n[experiment]\nStartFrom = snapshot-5.mgsnap\n")
    wcode, _, werr = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"),
                           ["--generate", "p.ini", "--steps", "2"], windows)
    log = (windows / "dslog.txt").read_text(errors="replace") if (windows / "dslog.txt").exists() else ""
    expected = "snapshot 5 restored from snapshot-5.mgsnap: the simulation goes on from t=0.5"
    problem = None if code == 0 and wcode == 0 and expected in log else (
        f"expected '{expected}' in dslog.txt, came exit codes {code}, {wcode}: {err[-500:]} {werr[-500:]}\n{log[-1500:]}")
    report.case("a snapshot saved on Linux restores on Windows", problem)


# Our example FMUs and the Reference FMUs with only their 64-bit binary:
# the 32-bit modelgate.dll runs them in fmuserver-win64.exe, which carries
# the FMU's state.
SERVED_SNAPSHOTS = [("example", "fmi2", "VanDerPol", "CoSimulation"),
                    ("example", "fmi3", "VanDerPol", "ModelExchange"),
                    ("example", "fmi2", "BouncingBall", "ModelExchange"),
                    ("example", "fmi3", "BouncingBall", "CoSimulation"),
                    ("reference", "fmi2", "VanDerPol", "ModelExchange"),
                    ("reference", "fmi3", "BouncingBall", "CoSimulation")]


def test_snapshots_in_server(report, p, writes, back):
    references, why_not = reference_fmus(p)
    for source, version, model, interface in SERVED_SNAPSHOTS:
        name = f"{model} ({version}), {interface}, only its win64 binary" + (
            ", Reference FMU" if source == "reference" else "")
        if source == "reference" and why_not is not None:
            report.skip(name, why_not)
            continue
        original = (references / version / f"{model}.fmu" if source == "reference"
                    else example_fmu(p.windows, version, model))
        dsin = f"[experiment]\nInterface = {interface}\n"
        for kind, steps, session, rows, said in (
                ("save", 150, writes, [(51, 101, 49)], "snapshot 1 restored from snapshot-1.mgsnap"),
                ("back", 400, back, [(101, 201, 99), (151, 301, 49)], "went back to the point kept at t=1.5")):
            cwd = working_folder(p, p.work / "snapshots" / "server" / (kind + "-" + re.sub(r"\W+", "-", name)))
            fmu = cwd / f"{model}.fmu"
            strip_binaries(original, fmu, KEPT_BINARIES["win64"][version])
            kept = dsin + ("BacktrackEvery = 0.5\nBacktrackSpan = 1.5\n" if kind == "back" else "")
            code, out, err = snapshot_session(p, "windows", cwd, ["--fmu", p.windows_path(fmu)], steps, session, kept)
            log = (cwd / "dslog.txt").read_text(errors="replace") if (cwd / "dslog.txt").exists() else ""
            columns = table_columns(out)
            problem = None
            if code != 0:
                problem = f"exit code {code}: {err[-1500:]}\n{log[-1500:]}"
            elif "binary runs in the FMU server" not in log:
                problem = f"expected the log to say the server runs the binary, came:\n{log[:2000]}"
            elif said not in log:
                problem = f"expected '{said}' in dslog.txt, came:\n{log[-2000:]}"
            else:
                for first, second, count in rows:
                    problem = problem or same_rows(columns, first, second, count)
            what = ("the rows after the restore repeat those after the save" if kind == "save"
                    else "the rows after going back to each kept point repeat those after it")
            report.case(f"{name}: {what}", problem)
    finish_fmu_server(report, p)


def recorded_session(p, platform, cwd, model_args, writes, extra):
    """A session through --write with extra options (--record, --scenario):
    exit code, the table's model columns and time, dsres.mat's bytes, stderr."""
    code, out, err = snapshot_session(p, platform, cwd, model_args + extra, 160, writes)
    result = cwd / "dsres.mat"
    columns = table_columns(out)
    columns["time"] = [line.split(",")[1] for line in out.splitlines()[1:]]
    return code, columns, result.read_bytes() if result.exists() else b"", err


def test_scenarios(report, p):
    """A session recorded under Windows (--record) replays alone (--scenario)
    to the same table and dsres.mat, for the bundled model and a co-simulation
    FMU through modelgate.dll; a session recorded on Linux replays on Windows
    as the same session made there with --write."""
    report.group("scenarios")
    writes = [("_training.freeze", 1, 40), ("_training.save", 3, 45), ("_training.freeze", 0, 55),
              ("_training.restore", 3, 100), ("_training.backtrack", 0.1, 130)]
    vanderpol = p.windows / "bin" / "examples" / "fmi2" / "VanDerPol.fmu"
    sessions = [("the bundled model", [], "BacktrackEvery = 0.2\n"),
                ("VanDerPol (FMI 2.0), co-simulation", ["--fmu", p.windows_path(vanderpol)],
                 "Interface = CoSimulation\nBacktrackEvery = 0.2\n")]
    for name, model_args, experiment in sessions:
        cwd = working_folder(p, p.work / "scenarios" / re.sub(r"\W+", "-", name))
        (cwd / "dsin.txt").write_text((cwd / "dsin.txt").read_text() + "\n[experiment]\n" + experiment)
        (cwd / "message.txt").write_text("0.3 message halfway\n")
        code, first, result, err = recorded_session(p, "windows", cwd, model_args, writes,
                                                    ["--scenario", "message.txt", "--record", "session.txt"])
        code2, second, result2, err2 = recorded_session(p, "windows", cwd, model_args, [],
                                                        ["--scenario", "session.txt"])
        if code != 0 or code2 != 0:
            problem = f"exit codes {code}, {code2}: {err[-800:]} {err2[-800:]}"
        elif "restore 3" not in (cwd / "session.txt").read_text():
            problem = "session.txt lacks the restore:\n" + (cwd / "session.txt").read_text()
        else:
            problem = None if first == second and result == result2 and first["time"] else \
                "the replay's table or dsres.mat differs from the session's"
        report.case(f"{name}: a recorded session replays to the same table and dsres.mat", problem)

    linux = working_folder(p, p.work / "scenarios" / "linux")
    code, _, _, err = recorded_session(p, "linux", linux, [], writes, ["--record", "session.txt"])
    windows = working_folder(p, p.work / "scenarios" / "from-linux")
    if code == 0:
        shutil.copy2(linux / "session.txt", windows / "linux-session.txt")
    wcode, made, _, werr = recorded_session(p, "windows", windows, [], writes, [])
    rcode, replayed, _, rerr = recorded_session(p, "windows", windows, [], [],
                                                ["--scenario", "linux-session.txt"])
    problem = f"exit codes {code}, {wcode}, {rcode}: {err[-500:]} {werr[-500:]} {rerr[-500:]}" \
        if code != 0 or wcode != 0 or rcode != 0 else (
            None if made == replayed else "the Linux recording replayed differs from the session made on Windows")
    report.case("a session recorded on Linux replays on Windows as the same session made there", problem)


# ---------------------------------------------------------------- programs

def test_programs(report, p):
    """Every Windows program but the test console (whose command line is
    fixed) answers --help and --version and does nothing else; gatehost runs
    a model library of the user's with --model and says the mistakes it was
    given as on Linux."""
    report.group("programs: --help, --version, --model, what gatehost says")
    programs = {"gatehost": p.bin("windows") / "gatehost.exe",
                "fmuserver": p.bin("windows") / "fmu" / "fmuserver.exe",
                "mg_fmu_probe": p.windows / "platform" / "fmi" / "mg_fmu_probe.exe"}
    for name, program in programs.items():
        cwd = p.work / "programs" / name
        cwd.mkdir(parents=True)
        for option in ("--help", "--version"):
            code, out, err = p.run("windows", program, [option], cwd)
            left = sorted(path.name for path in cwd.iterdir())
            lines = out.splitlines()
            problem = None
            if code != 0 or err or left:
                problem = f"expected exit code 0, no error and no file, came {code}, {err[-500:]!r}, files {left}"
            elif option == "--help" and not out.startswith(f"Usage: {name}"):
                problem = f"expected 'Usage: {name}...', came {out[:200]!r}"
            elif option == "--version" and (len(lines) != 3 or not lines[0].startswith(f"{name} ")
                                            or not lines[1].startswith("built for windows i686 (32-bit")
                                            or not re.fullmatch(r"model ABI version \d+", lines[2])):
                problem = f"expected the version, 'built for windows i686 (32-bit, ...' and the ABI, came {out!r}"
            report.case(f"{name} {option}", problem)

    # The example model library of docs/simlib.md, built for each platform
    # under the name the driver asks for, run with --model.
    source = p.source / "examples" / "model-library" / "model.c"
    include = p.source / "platform" / "simlib" / "include"
    runs = {}
    for platform, compiler, library in (("linux", ["gcc", "-fPIC", "-fvisibility=hidden"], "libdymosim.so"),
                                        ("windows", ["i686-w64-mingw32-gcc"], "dymosim.dll")):
        cwd = working_folder(p, p.work / "programs" / "model" / platform)
        (cwd / "dsin.txt").unlink()  # the bundled model's; this model runs on its defaults
        (cwd / "mine").mkdir()
        subprocess.run(compiler + ["-shared", "-I", str(include), "-o", str(cwd / "mine" / library), str(source)]
                       + (["-lm"] if platform == "linux" else []), check=True, timeout=RUN_LIMIT_SECONDS)
        runs[platform] = p.run(platform, p.program(platform, p.bin(platform), "gatehost"),
                               ["--model", f"mine/{library}", "--generate", "d.ini", "--read", "1,2001", "--steps",
                                "20"], cwd)
        runs[platform] += (cwd,)
    (lcode, lout, lerr, _), (wcode, wout, werr, wcwd) = runs["linux"], runs["windows"]
    problem = both_ran(("linux", "windows"), (lcode, lout, lerr), (wcode, wout, werr), 20)
    if problem is None and not wout.startswith("step,time,1:y,2001:x\n"):
        problem = f"expected the model's own channels, came {wout[:200]!r}"
    report.case("--model runs the user's dymosim.dll in place of the bundled one", problem)
    report.case("--model: same table as on Linux", compare_tables(lout, wout))
    shown = f"gatehost: model library '{p.windows_path(wcwd / 'mine' / 'dymosim.dll')}'"
    report.case("--model: says which model library ran, from where",
                None if shown.lower() in werr.lower() else f"expected {shown!r}, came {werr[-800:]!r}")
    (wcwd / "mine" / "dymosim.dll").rename(wcwd / "mine" / "decay.dll")
    code, _, err = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"),
                         ["--model", "mine/decay.dll", "--generate", "d.ini"], wcwd)
    report.case("--model: a file not named dymosim.dll is refused with exit code 2",
                None if code == 2 and "as dymosim.dll" in err else f"came {code}: {err[-500:]!r}")

    # The mistakes of a first hour, said alike on both platforms.
    said = {}
    for platform in ("linux", "windows"):
        cwd = working_folder(p, p.work / "programs" / "mistakes" / platform)
        (cwd / "p.ini").write_text("[channels]\n1 = 'bloodProperties2.sO2'\n7 = 'hh'\n1002 = 'respiratoryRate'\n"
                                   "2004 = 'der(lung.V)'\n")
        code, _, err = p.run(platform, p.program(platform, p.bin(platform), "gatehost"),
                             ["--params", "p.ini", "--steps", "5", "--read", "1,1099", "--write", "1=3",
                              "--write", "1002=42.4", "--write", "2004=1", "--strict"], cwd)
        said[platform] = (code, [line for line in err.splitlines() if not line.startswith("gatehost: model library")])
    problem = None
    if said["windows"][0] != 1 or len(said["windows"][1]) != 6:
        problem = f"expected exit code 1 and five problems and the --strict line, came {said['windows']}"
    report.case("--strict: each mistake said once, exit code 1", problem)
    report.case("the mistakes said as on Linux", compare("\n".join(said["linux"][1]), "\n".join(said["windows"][1]),
                                                          "what gatehost says"))


# ---------------------------------------------------------------- faults

def wine_processes_with(p, marker):
    """Ids of the processes whose command line holds marker (bytes)."""
    found = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if marker in cmdline.read_bytes():
                found.append(cmdline.parent.name)
        except OSError:
            continue
    return found


def wine_temporary_folders(p):
    return [path for path in (p.prefix / "drive_c" / "users").glob("*/AppData/Local/Temp") if path.is_dir()] + \
           [path for path in (p.prefix / "drive_c" / "users").glob("*/Temp") if path.is_dir()]


def test_faults(report, p):
    report.group("faults from outside the run")
    program = p.program("windows", p.bin("windows"), "gatehost")

    # A second run in the working folder of a live run that goes on: refused,
    # naming the process; the first finishes with its files whole.
    cwd = working_folder(p, p.work / "faults" / "two-runs")
    with open(cwd / "first.out", "wb") as out, open(cwd / "first.err", "wb") as err:
        first = subprocess.Popen(["wine", str(program), "--generate", "p.ini", "--serve", "0", "--steps", "1500"],
                                 cwd=cwd, env=p.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    problem = None
    try:
        deadline = time.time() + 60
        holder = None
        while holder is None and time.time() < deadline and first.poll() is None:
            time.sleep(0.1)
            log = (cwd / "dslog.txt").read_text(errors="replace") if (cwd / "dslog.txt").exists() else ""
            holder = re.search(r"^process: (\d+);", log, re.M)
        if holder is None:
            problem = f"the first run never held the files:\n{(cwd / 'first.err').read_text(errors='replace')[-1500:]}"
        else:
            code, _, err = p.run("windows", program, ["--params", "p.ini", "--steps", "10"], cwd)
            said = f"are in use by process {holder.group(1)} (another run in this working folder); no cycle was run"
            if code != 1 or said not in err:
                problem = f"expected exit code 1 and '{said}', came {code}:\n{err[-1500:]}"
            elif first.wait(timeout=120) != 0:
                problem = f"the first run ended with {first.returncode}:\n{(cwd / 'first.err').read_text()[-1500:]}"
            else:
                log = (cwd / "dslog.txt").read_text(errors="replace")
                if log.count("dsdll simulation log") != 1 or "statistics: 1500 runs, 0 failed" not in log:
                    problem = f"expected the first run's log alone, whole, came:\n{log[-2000:]}"
                else:
                    read = subprocess.run(["/usr/bin/python3", "-c", "import scipy.io; "
                                           "print(scipy.io.loadmat('dsres.mat')['data_2'].shape[1])"],
                                          cwd=cwd, capture_output=True, text=True)
                    if read.returncode != 0 or int(read.stdout or 0) != 1501:
                        problem = f"expected dsres.mat with 1501 rows, came {read.stdout!r} {read.stderr[-500:]}"
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    report.case("two runs in one folder: the second is refused naming the first's process, the first goes on",
                problem)

    # Nobody reads the table any more, or the disk is full: the run ends, said in one line, exit 1.
    cwd = working_folder(p, p.work / "faults" / "closed-pipe")
    with open(cwd / "err.txt", "wb") as err:
        run = subprocess.Popen(["wine", str(program), "--generate", "p.ini", "--steps", "100000"], cwd=cwd,
                               env=p.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        run.stdout.readline()
        run.stdout.close()
        code = run.wait(timeout=RUN_LIMIT_SECONDS)
    err = (cwd / "err.txt").read_text(errors="replace").replace("\r\n", "\n")
    own = [line for line in err.splitlines() if line.startswith("gatehost: ")]
    problem = None
    if code != 1 or len(own) != 1 or not own[0].startswith("gatehost: writing the table failed ("):
        problem = f"expected exit code 1 and one line that the table could not be written, came {code}:\n{err[-1500:]}"
    elif "statistics: " not in (cwd / "dslog.txt").read_text(errors="replace"):
        problem = "expected the driver disposed (the log's statistics)"
    report.case("a closed pipe ends the run: one line, exit 1, the driver disposed", problem)

    cwd = working_folder(p, p.work / "faults" / "full-disk")
    code, _, err = p.run("windows", program, ["--generate", "p.ini", "--steps", "100", "--output", "Z:\\dev\\full"],
                         cwd)
    own = [line for line in err.splitlines() if line.startswith("gatehost: ")]
    problem = None
    if code != 1 or len(own) != 1 or not own[0].startswith("gatehost: writing the table failed"):
        problem = f"expected exit code 1 and one line that the table could not be written, came {code}:\n{err[-1500:]}"
    report.case("a full disk under the table ends the run: one line, exit 1", problem)

    # A device as the snapshot to start from is refused without reading it.
    cwd = working_folder(p, p.work / "faults" / "device-as-snapshot")
    with open(cwd / "dsin.txt", "a") as dsin:
        dsin.write("\n[experiment]\nStartFrom = NUL\n")
    code, _, err = p.run("windows", program, ["--generate", "p.ini", "--steps", "3"], cwd)
    log = (cwd / "dslog.txt").read_text(errors="replace")
    problem = None
    if "StartFrom = NUL was not taken" not in log or "it is no regular file" not in log:
        problem = f"expected StartFrom = NUL refused as no regular file, came {code}:\n{log[-1500:]}"
    report.case("a device as StartFrom is refused as no regular file", problem)

    # A child process that the FMU in the server starts ends with the server.
    # In real time, so that the child (a process started under Wine) has
    # come up well before the run ends.
    fmu = p.windows / "win64" / "test-fmus" / "ProcessFault.fmu"
    cwd = p.work / "faults" / "child-of-the-fmu"
    shutil.rmtree(cwd, ignore_errors=True)
    cwd.mkdir(parents=True)
    (cwd / "dsin.txt").write_text("[experiment]\nInterface = CoSimulation\n[start]\nfault = 8\nfaultTime = 0.1\n")
    code, out, err = p.run("windows", program, ["--fmu", p.windows_path(fmu), "--generate", "host.ini", "--serve",
                                                "0", "--steps", "300"], cwd)
    problem = None
    if code != 0:
        problem = f"expected exit code 0, came {code}\n{err[-1500:]}"
    elif not (cwd / "lingering.pid").exists():
        problem = "the FMU's child never ran (no lingering.pid)"
    else:
        deadline = time.time() + 10
        while wine_processes_with(p, b"ProcessFaultLinger") and time.time() < deadline:
            time.sleep(0.1)
        left = wine_processes_with(p, b"ProcessFaultLinger")
        if left:
            problem = f"the FMU's child outlived the host: processes {left}"
            for pid in left:
                subprocess.run(["kill", "-9", pid], check=False)
    report.case("a child process of the FMU in the server ends with it", problem)

    # A live run's table that a killed gatehost left (nobody has it open) goes
    # with the next live run; one written just now stays.
    folders = wine_temporary_folders(p)
    problem = None
    if not folders:
        problem = "no temporary folder in the prefix"
    else:
        temporary = folders[0]
        stale, fresh = temporary / "gthdead.tmp", temporary / "gthnew0.tmp"
        stale.write_text("step,time\n")
        fresh.write_text("")
        os.utime(stale, (time.time() - 60, time.time() - 60))
        cwd = working_folder(p, p.work / "faults" / "stale-table")
        code, _, err = p.run("windows", program, ["--generate", "p.ini", "--serve", "0", "--steps", "20"], cwd)
        if code != 0:
            problem = f"expected exit code 0, came {code}:\n{err[-1500:]}"
        elif stale.exists() or not fresh.exists():
            problem = f"expected {stale.name} removed and {fresh.name} kept, came {sorted(f.name for f in temporary.glob('gth*'))}"
        fresh.unlink(missing_ok=True)
    report.case("a live run removes the table a killed live run left", problem)


# ---------------------------------------------------------------- systems

# The set point stepped twice: the controller's limit acts at each write.
SYSTEM_RUN = ["--read", "1,2,3", "--write", "1001=1@0", "--write", "1001=-0.5@150", "--steps", "300"]


def system_with_server_plant(p, variant, target):
    """The Windows build's example system with the plant's FMU reduced to
    its win64 binary, so that the 32-bit host runs the plant in
    fmuserver-win64.exe and the controller in process."""
    source = p.windows / "bin" / "examples" / "systems" / f"ControlLoop{variant}.ssp"
    with zipfile.ZipFile(source) as original, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as copy:
        for entry in original.infolist():
            data = original.read(entry)
            if entry.filename == "resources/LagPlant.fmu":
                plant, stripped = target.parent / "LagPlant.fmu", target.parent / "LagPlant-win64.fmu"
                plant.write_bytes(data)
                strip_binaries(plant, stripped, KEPT_BINARIES["win64"]["fmi2"])
                data = stripped.read_bytes()
            copy.writestr(entry, data)


def test_systems(report, p):
    report.group("systems of FMUs (SSP)")
    for variant in ("ME", "CS", "Mixed"):
        runs = {}
        for platform in ("linux", "windows"):
            cwd = p.work / "systems" / variant / platform
            shutil.rmtree(cwd, ignore_errors=True)
            cwd.mkdir(parents=True)
            if platform == "windows":
                ssp = cwd / "loop.ssp"
                system_with_server_plant(p, variant, ssp)
                ssp_text, ini_text = p.windows_path(ssp), p.windows_path(cwd / "host.ini")
            else:
                ssp_text = str(p.linux / "bin" / "examples" / "systems" / f"ControlLoop{variant}.ssp")
                ini_text = str(cwd / "host.ini")
            run_args = ["--ssp", ssp_text, "--generate", ini_text] + SYSTEM_RUN
            code, out, err = p.run(platform, p.program(platform, p.bin(platform), "gatehost"), run_args, cwd)
            log = (cwd / "dslog.txt").read_text(errors="replace") if (cwd / "dslog.txt").exists() else ""
            runs[platform] = (code, out, err, log)
        (lcode, lout, lerr, _), (wcode, wout, werr, wlog) = runs["linux"], runs["windows"]
        problem = both_ran(("linux", "windows"), (lcode, lout, lerr), (wcode, wout, werr), 300)
        lines = wlog.splitlines()
        through_server = any("LagPlant.fmu (" in line and "binary runs in the FMU server" in following
                             for line, following in zip(lines, lines[1:]))
        if problem is None and not through_server:
            problem = f"expected the log to say the plant's binary runs in the FMU server, came:\n{wlog[:2000]}"
        report.case(f"ControlLoop{variant}.ssp: the plant through fmuserver-win64.exe, the controller in process",
                    problem)
        report.case(f"ControlLoop{variant}.ssp: same table as on Linux, values to {TABLE_TOLERANCE:g}",
                    compare_tables(lout, wout))
        if variant == "ME":
            report.case("ControlLoopME.ssp: y as the loop written as one FMU (ControlledPlant) gives it, to 1e-6",
                        system_against_single(p, wout))
        if variant == "CS":
            report.case("ControlLoopCS.ssp: the table of a Jacobi loop written by hand over the same FMUs (the plant "
                        "through fmuserver-win64.exe), bit for bit", system_against_loop(p, wout))
    finish_fmu_server(report, p)


def system_against_loop(p, system_out):
    """None when y and controller.y of the system's table from the 32-bit
    build are those ssp_jacobi_loop.exe steps the same two FMUs to, with the
    same binaries (the controller's win32 one in process, the plant's win64
    one in the FMU server); else the first value that differs. Both builds
    and both FMUs compute with SSE2 doubles (-msse2 -mfpmath=sse for i686;
    x86-64's own), so nothing but the order of the operations could differ,
    and that is the point of the comparison."""
    cwd = p.work / "systems" / "CS" / "loop"
    shutil.rmtree(cwd, ignore_errors=True)
    cwd.mkdir(parents=True)
    with zipfile.ZipFile(p.work / "systems" / "CS" / "windows" / "loop.ssp") as system:
        (cwd / "LimitedController.fmu").write_bytes(system.read("resources/LimitedController.fmu"))
        (cwd / "LagPlant-win64.fmu").write_bytes(system.read("resources/LagPlant.fmu"))
    rows = [line.split(",") for line in system_out.splitlines()]
    args = [p.windows_path(cwd / "LimitedController.fmu"), p.windows_path(cwd / "LagPlant-win64.fmu"),
            str(len(rows) - 2), "1@0", "-0.5@150"]
    # The program lies beside the host, not beside the FMU model library's
    # server: it is named, as a host may name it.
    server = p.windows_path(p.bin("windows") / "fmu" / "fmuserver-win64.exe")
    saved = p.env
    p.env = dict(saved, MODELGATE_FMU_SERVER=server)
    try:
        code, out, err = p.run("windows", p.program("windows", p.bin("windows"), "ssp_jacobi_loop"), args, cwd)
    finally:
        p.env = saved
    if code != 0:
        return f"ssp_jacobi_loop: exit code {code}\n{err[-1500:]}"
    lines = err.splitlines()
    if not any("LagPlant-win64.fmu (" in line and "binary runs in the FMU server" in following
               for line, following in zip(lines, lines[1:])):
        return f"expected the loop's plant in the FMU server, came:\n{err[:2000]}"
    loop = [line.split(",") for line in out.splitlines()]
    header = rows[0]
    if len(loop) != len(rows) or "1:y" not in header or "2:controller.y" not in header:
        return f"expected {len(rows)} rows and the columns y, controller.y; came {len(loop)} rows, {header}"
    columns = ((header.index("1:y"), 2, "y"), (header.index("2:controller.y"), 3, "controller.y"))
    for row, (system_row, loop_row) in enumerate(zip(rows[1:], loop[1:]), start=1):
        for in_system, in_loop, name in columns:
            if float(system_row[in_system]) != float(loop_row[in_loop]):
                return f"row {row}: {name} of the system {system_row[in_system]}, of the loop {loop_row[in_loop]}"
    return None


def system_against_single(p, system_out):
    """None when the system's output column (channel 1, y) is ControlledPlant's
    under the same writes; else the first row that differs."""
    cwd = p.work / "systems" / "single"
    shutil.rmtree(cwd, ignore_errors=True)
    cwd.mkdir(parents=True)
    fmu = example_fmu(p.windows, "fmi2", "ControlledPlant")
    run_args = ["--fmu", p.windows_path(fmu), "--generate", p.windows_path(cwd / "host.ini"), "--read", "1"]
    run_args += SYSTEM_RUN[2:]
    code, out, err = p.run("windows", p.program("windows", p.bin("windows"), "gatehost"), run_args, cwd)
    if code != 0:
        return f"ControlledPlant: exit code {code}\n{err[-1500:]}"
    system = [line.split(",") for line in system_out.splitlines()[1:]]
    single = [line.split(",") for line in out.splitlines()[1:]]
    if len(system) != len(single) or not system:
        return f"expected {len(system)} rows, came {len(single)}"
    for row, (a, b) in enumerate(zip(system, single), start=1):
        if abs(float(a[2]) - float(b[2])) > 1e-6:
            return f"row {row}: system y {a[2]}, single FMU y {b[2]}"
    return None


GROUPS = {
    "exports": test_exports,
    "gatetest": test_gatetest,
    "gatehost": test_gatehost,
    "sections": test_section_reader,
    "fmu": test_fmu_import,
    "fmu-model": test_fmu_model,
    "time": test_time,
    "live": test_live,
    "fmu-server": test_fmu_server,
    "faults": test_faults,
    "snapshots": test_snapshots,
    "scenarios": test_scenarios,
    "programs": test_programs,
    "systems": test_systems,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--windows", required=True, type=Path)
    parser.add_argument("--linux", required=True, type=Path)
    parser.add_argument("--groups", default=",".join(GROUPS),
                        help=f"comma-separated, from {', '.join(GROUPS)} (default: all)")
    args = parser.parse_args()
    groups = args.groups.split(",")
    unknown = [g for g in groups if g not in GROUPS]
    if unknown:
        parser.error(f"unknown groups {unknown}")
    source, windows, linux = args.source.resolve(), args.windows.resolve(), args.linux.resolve()
    work = windows / "wine-tests"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    p = Platforms(source, windows, linux, work)
    report = Report()
    p.start_wine()
    try:
        for group in groups:
            GROUPS[group](report, p)
    finally:
        p.stop_wine()
    print(f"windows: {report.passed} passed, {report.failed} failed, {report.skipped} skipped")
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

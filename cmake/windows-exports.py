#!/usr/bin/env python3
"""The Windows export list of modelgate.dll, derived from the driver's header.

The host finds each entry point by the name that Microsoft's C++ decoration
gives its signature; mingw's g++ decorates the same functions its own way.
So the names are never written down: clang targeting MSVC and the mingw
compiler each compile one small file that takes the address of every entry
point declared in the header, and the two symbol tables, paired by function
name, give two .def files:

- for linking the DLL, `decorated=mingwName @ordinal`: the export table
  holds only the decorated names;
- for the import library (dlltool), `mingwName @ordinal == "decorated"`: its
  symbols are the mingw names that mingw-built callers such as gatetest
  refer to, and what they bind to at load time is the decorated name.
One file with the `==` form would do both, but GNU ld then sorts the DLL's
name table by the mingw names, and a loader that bisects the table (as
GetProcAddress does) misses entries.

  windows-exports.py generate --out-def F --out-import-def F --out-names F --work-dir D TOOLS
  windows-exports.py check --dll modelgate.dll --objdump OBJDUMP --work-dir D TOOLS
  windows-exports.py link --dlltool DLLTOOL --import-def F -- LINK COMMAND...
The last runs the DLL's link command, then writes the import library over
the linker's own, at the path the command gives with -Wl,--out-implib.
TOOLS: --header H --include-dir I --clang CLANGXX --nm LLVM_NM --cxx MINGW_GXX
An argument @FILE stands for the arguments in FILE, one a line.
"""

import argparse
import json
import re
import subprocess
import sys
from pathlib import Path

# The host's driver interface has exactly this many entry points.
EXPECTED_ENTRY_POINTS = 22

# clang targeting MSVC has no C++ library here; the header needs only these
# two, and freestanding clang supplies the C headers they rest on.
SHIM_HEADERS = {
    "cstddef": "#pragma once\n#include <stddef.h>\nnamespace std { using ::size_t; using ::ptrdiff_t; }\n",
    "cstdint": "#pragma once\n#include <stdint.h>\n",
}


def fail(message):
    print(f"windows-exports: {message}", file=sys.stderr)
    sys.exit(1)


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{' '.join(map(str, command))} failed:\n{result.stderr}")
    return result.stdout


def msvc_flags(args, work):
    shim = work / "msvc-shim"
    shim.mkdir(parents=True, exist_ok=True)
    for name, text in SHIM_HEADERS.items():
        (shim / name).write_text(text)
    return ["--target=i686-pc-windows-msvc", "-std=c++17", "-ffreestanding", "-nostdinc++",
            "-isystem", str(shim), "-I", str(args.include_dir)]


def declared_entry_points(args, work):
    """Names of the functions that the header declares for export: top-level,
    without a body, neither static nor inline."""
    ast = json.loads(run([args.clang, *msvc_flags(args, work), "-x", "c++-header", "-fsyntax-only",
                          "-Xclang", "-ast-dump=json", str(args.header)]))
    names = []
    for node in ast.get("inner", []):
        if node.get("kind") != "FunctionDecl" or node.get("isImplicit"):
            continue
        if node.get("storageClass") == "static" or node.get("inline"):
            continue
        if any(child.get("kind") == "CompoundStmt" for child in node.get("inner", [])):
            continue
        names.append(node["name"])
    if not names:
        fail(f"{args.header} declares no entry points")
    return names


def undefined_symbols(args, obj):
    out = run([args.nm, "--undefined-only", "--format=just-symbols", str(obj)])
    return [line.strip() for line in out.splitlines() if line.strip()]


def msvc_plain_name(symbol):
    match = re.fullmatch(r"\?([A-Za-z_][A-Za-z0-9_]*)@@.*", symbol)
    return match.group(1) if match else None


def itanium_plain_name(symbol):
    # i686 COFF puts one underscore before every C-level name.
    match = re.fullmatch(r"__Z(\d+)(.*)", symbol)
    if not match:
        return None
    length = int(match.group(1))
    return match.group(2)[:length]


def exports(args):
    """(decorated name, mingw name) of every entry point, in ordinal order."""
    work = Path(args.work_dir)
    work.mkdir(parents=True, exist_ok=True)
    names = declared_entry_points(args, work)
    header_include = Path(args.header).resolve().relative_to(Path(args.include_dir).resolve())
    refs = work / "entry-points.cpp"
    refs.write_text(
        f'#include "{header_include.as_posix()}"\n'
        "extern void (*const modelgateEntryPoints[])();\n"
        "void (*const modelgateEntryPoints[])() = {\n"
        + "".join(f"    reinterpret_cast<void (*)()>(&{name}),\n" for name in names)
        + "};\n")
    msvc_obj = work / "entry-points-msvc.obj"
    mingw_obj = work / "entry-points-mingw.o"
    run([args.clang, *msvc_flags(args, work), "-c", str(refs), "-o", str(msvc_obj)])
    run([args.cxx, "-std=c++17", "-I", str(args.include_dir), "-c", str(refs), "-o", str(mingw_obj)])

    def by_name(symbols, plain_name, what):
        table = {}
        for symbol in symbols:
            name = plain_name(symbol)
            if name in names:
                if name in table:
                    fail(f"{what} gives two symbols for {name}: {table[name]}, {symbol}")
                table[name] = symbol
        missing = sorted(set(names) - set(table))
        if missing:
            fail(f"{what} gives no symbol for {', '.join(missing)}")
        return table

    decorated = by_name(undefined_symbols(args, msvc_obj), msvc_plain_name, "clang (MSVC target)")
    mingw = by_name(undefined_symbols(args, mingw_obj), itanium_plain_name, "the mingw compiler")
    pairs = sorted((decorated[name].encode(), mingw[name][1:]) for name in names)
    return [(d.decode(), m) for d, m in pairs]


def generate(args):
    pairs = exports(args)
    if len(pairs) != EXPECTED_ENTRY_POINTS:
        fail(f"expected {EXPECTED_ENTRY_POINTS} entry points in {args.header}, found {len(pairs)}")
    head = ['LIBRARY "modelgate.dll"', "EXPORTS"]
    numbered = list(enumerate(pairs, start=1))
    link = head + [f"    {decorated}={mingw} @{ordinal}" for ordinal, (decorated, mingw) in numbered]
    imports = head + [f'    {mingw} @{ordinal} == "{decorated}"' for ordinal, (decorated, mingw) in numbered]
    Path(args.out_def).write_text("\n".join(link) + "\n")
    Path(args.out_import_def).write_text("\n".join(imports) + "\n")
    Path(args.out_names).write_text("".join(f"{decorated}\n" for decorated, _ in pairs))


def dll_exports(args):
    """(ordinal, name) of every named export, from objdump's name table."""
    out = run([args.objdump, "-p", str(args.dll)])
    base_match = re.search(r"Ordinal Base (\d+)", out)
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\] \S+\n)*)", out)
    if not base_match or not table:
        fail(f"{args.dll} has no export name table")
    base = int(base_match.group(1))
    # Lines read "[index] name"; the index is into the address table, so the
    # export's ordinal is the base plus that index.
    return [(base + int(index), name)
            for index, name in re.findall(r"\[\s*(\d+)\] (\S+)", table.group(1))]


def check(args):
    expected = [(ordinal, decorated)
                for ordinal, (decorated, _) in enumerate(exports(args), start=1)]
    actual = dll_exports(args)
    problems = []
    table_names = [name.encode() for _, name in actual]
    if table_names != sorted(table_names):
        problems.append("the name table is not in byte order, so a loader that bisects it misses names")
    if len(expected) != EXPECTED_ENTRY_POINTS:
        problems.append(f"the header declares {len(expected)} entry points, "
                        f"expected {EXPECTED_ENTRY_POINTS}")
    if actual != expected:
        problems.append("exports differ:\n  expected " + "\n           ".join(
            f"@{o} {n}" for o, n in expected) + "\n  came     " + "\n           ".join(
            f"@{o} {n}" for o, n in actual))
    if problems:
        fail(f"{args.dll}: " + "\n".join(problems))
    print(f"{args.dll}: {len(actual)} exports, decorated as clang's MSVC target decorates "
          "the signatures, ordinals 1 to {0} in name order".format(len(actual)))


def link(args, command):
    result = subprocess.run(command)
    if result.returncode != 0:
        return result.returncode
    flag = "-Wl,--out-implib,"
    implib = next((arg[len(flag):] for arg in command if arg.startswith(flag)), None)
    dll = next((command[i + 1] for i, arg in enumerate(command[:-1]) if arg == "-o"), None)
    if implib is None or dll is None:
        fail(f"the link command names no -o or no -Wl,--out-implib: {' '.join(command)}")
    return subprocess.run([args.dlltool, "--input-def", args.import_def, "--dllname", Path(dll).name,
                           "--output-lib", implib]).returncode


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "link":
        parser = argparse.ArgumentParser(prog="windows-exports.py link")
        parser.add_argument("--dlltool", required=True)
        parser.add_argument("--import-def", required=True)
        own, command = sys.argv[2:], []
        if "--" in own:
            own, command = own[:own.index("--")], own[own.index("--") + 1:]
        if not command:
            parser.error("no link command after --")
        sys.exit(link(parser.parse_args(own), command))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], fromfile_prefix_chars="@")
    parser.add_argument("mode", choices=["generate", "check"])
    parser.add_argument("--header", required=True)
    parser.add_argument("--include-dir", required=True)
    parser.add_argument("--clang", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--out-def")
    parser.add_argument("--out-import-def")
    parser.add_argument("--out-names")
    parser.add_argument("--dll")
    parser.add_argument("--objdump")
    args = parser.parse_args()
    if args.mode == "generate":
        if not args.out_def or not args.out_import_def or not args.out_names:
            parser.error("generate needs --out-def, --out-import-def and --out-names")
        generate(args)
    else:
        if not args.dll or not args.objdump:
            parser.error("check needs --dll and --objdump")
        check(args)


if __name__ == "__main__":
    main()

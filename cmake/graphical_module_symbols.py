#!/usr/bin/env python3
# The symbols the graphical module shares with the executable, from the
# libraries each is linked from (the module: the graphical run's and the
# toolkit's archives, taken whole; the executable: the layers below).
#
# The module takes the lower layers from the executable: every symbol of
# ours it calls is pulled into the executable (a linker script of EXTERN
# lines) and exported by it (a dynamic list), and every object of vague
# linkage (a static of an inline function or of a template, a vtable, a
# type's info) that both may hold is exported by both, so that the
# executable's copy is the one both use. Nothing of the standard library is
# exported: the toolkit's libraries call libstdc++'s inline code and must
# reach their own copy or libstdc++'s, never one of ours (the sanitizers'
# copy in ours cannot read their objects). The module exports only these
# shared objects and its entry (a version script); the rest of it stays
# hidden, for the same reason, and so does every other C++ name of the
# executable.
#
#   graphical_module_symbols.py --nm NM --entry NAME --out-dir DIR
#       --module ARCHIVE... --lower ARCHIVE...
import argparse
import os
import re
import subprocess
import sys

# The standard library's names (and those of the compiler's runtime), in
# their mangled forms: after the special prefixes (vtable, type info, guard
# variable, thunks, a local entity's enclosing function) the first name
# component is std (St, or an abbreviation such as Sa, Sb, Ss), __gnu_cxx or
# __cxxabiv1.
STANDARD = re.compile(r"^_Z(?:T[VTIS]|GV|GR|TH|TW|Thn?\d+_|Tvn?\d+_n?\d+_|TC|Z)*(?:N[rVKRO]*)?"
                      r"(?:St|S[abdios]|9__gnu_cxx|10__cxxabiv1)")
# The sanitizers' interface, which the executable exports too: where their
# runtime is linked into the executable (clang's, with the fuzzers' coverage
# counters) the module calls it there, and the runtime looks up the
# program's own options (__asan_default_options). Nothing matches in a
# build without them.
SANITIZER_INTERFACE = ["__asan_*", "__lsan_*", "__ubsan_*", "__sanitizer_*", "__sancov_*"]
# The executable hides every other C++ name (those of the standard library's
# inline code above all), but for the allocation operators: where the
# sanitizers' runtime is linked into it, its operators new and delete must
# stay the ones every library calls. C names are left as the linker and the
# runtime export them (the runtime's interceptors, malloc and free among
# them).
ALLOCATION = ["_Znw*", "_Zna*", "_Zdl*", "_Zda*"]
# Objects of vague linkage, as nm shows them: unique globals (statics of
# inline functions and of templates) and weak objects (vtables, type info).
VAGUE_DATA = set("uVv")


def symbols(nm, archives, which):
    """name -> nm type of the external symbols `which` ("--defined-only" or
    "--undefined-only") in the archives."""
    out = {}
    for archive in archives:
        text = subprocess.run([nm, "-g", "-P", which, archive], check=True, capture_output=True,
                              text=True).stdout
        for line in text.splitlines():
            words = line.split()
            if len(words) >= 2 and len(words[1]) == 1 and not line.endswith(":"):
                out.setdefault(words[0], words[1])
    return out


# The types of data objects, as nm shows them.
DATA = set("BDRGSVubdrgsv")


def ours(name, lower_type):
    """Whether a symbol the lower layers define (of nm type `lower_type`) may
    be shared: C++ names outside the standard library, and unmangled names
    of data (a global variable such as the settings). An unmangled function
    name is not: exported, it would take the calls of any system library
    with its own function of that name (the module then fails to load, with
    the name, which a C++ wrapper or a different name mends)."""
    if name.startswith("_Z"):
        return not STANDARD.match(name)
    return lower_type in DATA


def write(path, text):
    old = None
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    if old != text:
        with open(path, "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--entry", required=True)
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--module", nargs="+", required=True)
    parser.add_argument("--lower", nargs="+", required=True)
    args = parser.parse_args()

    module_defined = symbols(args.nm, args.module, "--defined-only")
    module_undefined = set(symbols(args.nm, args.module, "--undefined-only")) - set(module_defined)
    lower = symbols(args.nm, args.lower, "--defined-only")

    called = sorted(n for n in module_undefined if n in lower and ours(n, lower[n]))
    shared = sorted(n for n, t in module_defined.items() if t in VAGUE_DATA and n in lower and ours(n, lower[n]))

    os.makedirs(args.out_dir, exist_ok=True)
    exported = sorted(set(called) | set(shared))
    # The executable exports the list (a dynamic list) and hides every other
    # C++ name, those a library it links refers to too (a version script).
    write(os.path.join(args.out_dir, "executable_exports.list"),
          "{\n" + "".join(f"  {n};\n" for n in exported + SANITIZER_INTERFACE) + "};\n")
    write(os.path.join(args.out_dir, "executable_exports.map"),
          "{\n  global:\n" + "".join(f"    {n};\n" for n in exported + ALLOCATION) + "  local: _Z*;\n};\n")
    write(os.path.join(args.out_dir, "executable_pulls.ld"),
          "".join(f"EXTERN({n})\n" for n in called))
    write(os.path.join(args.out_dir, "module_exports.map"),
          "{\n  global:\n    " + args.entry + ";\n" + "".join(f"    {n};\n" for n in shared) +
          "  local: *;\n};\n")
    # The build's stamp: the lists above change only when their text does.
    with open(os.path.join(args.out_dir, "symbols.stamp"), "w") as f:
        f.write(f"{len(called)} called, {len(shared)} shared\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

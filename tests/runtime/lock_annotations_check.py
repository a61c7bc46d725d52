#!/usr/bin/env python3
"""The lock annotations bite: clang with -Wthread-safety refuses a field
guarded by the core lock, the network lock or a mutex when it is used without
that lock, and takes it with the lock held (a guard, or a run-time check that
tells the analysis); GCC compiles the same sources with every warning as an
error, since the annotations are nothing to it.

usage: lock_annotations_check.py ROOT CLANGXX GXX
"""
import os
import subprocess
import sys
import tempfile

PRELUDE = """
#include "foundation/Mutex.h"
#include "foundation/templates.h"
#include "runtime/CoreLock.h"
#include "runtime/NetworkLock.h"

struct Guarded {
  int by_core GUARDED_BY(kCoreLock) = 0;
  int by_network GUARDED_BY(kNetworkLock) = 0;
  Mutex mutex;
  int by_mutex GUARDED_BY(mutex) = 0;
  void NeedsCore() REQUIRES(kCoreLock) { by_core++; }
};
"""

# (what, body of `void f(Guarded& g)`, the diagnostic clang gives or None)
CASES = [
    ("core lock held by a guard", "CoreLock lock; g.by_core = 1; g.NeedsCore();", None),
    ("core lock checked at run time", "ASSERT_CORE_LOCKED(); g.by_core = 1;", None),
    ("core lock taken later through a deferred guard",
     "CoreLock lock(CoreLock::Deferred{}); lock.Lock(); g.by_core = 1;", None),
    ("core-guarded field without the lock", "g.by_core = 1;", "requires holding mutex 'kCoreLock'"),
    ("core lock needed by a call", "g.NeedsCore();", "requires holding mutex 'kCoreLock'"),
    ("core-guarded field after the guard released it",
     "CoreLock lock; lock.Unlock(); g.by_core = 1;", "requires holding mutex 'kCoreLock'"),
    ("network lock held by a guard", "NetworkLock lock; g.by_network = 1;", None),
    ("network lock checked at run time", "ASSERT_NETWORK_LOCKED(); g.by_network = 1;", None),
    ("network-guarded field without the lock", "g.by_network = 1;", "requires holding mutex 'kNetworkLock'"),
    ("mutex held by a scoped lock", "ScopedLock<Mutex> lock(g.mutex); g.by_mutex = 1;", None),
    ("mutex-guarded field without the mutex", "g.by_mutex = 1;", "requires holding mutex 'g.mutex'"),
]


def compile_source(compiler, root, source, extra):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
        f.write(source)
        path = f.name
    try:
        run = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", "-I", root] +
                             extra + [path], capture_output=True, text=True)
        return run.returncode, run.stderr
    finally:
        os.unlink(path)


def main():
    root, clangxx, gxx = sys.argv[1:4]
    failures = []
    for what, body, diagnostic in CASES:
        source = PRELUDE + "void f(Guarded& g) { " + body + " }\n"
        rc, err = compile_source(clangxx, root, source, ["-Wthread-safety"])
        if diagnostic is None and rc != 0:
            failures.append(f"clang refused '{what}':\n{err}")
        if diagnostic is not None and (rc == 0 or diagnostic not in err):
            failures.append(f"clang did not say \"{diagnostic}\" for '{what}':\n{err}")
        if gxx:
            rc, err = compile_source(gxx, root, source, [])
            if rc != 0:
                failures.append(f"g++ refused '{what}':\n{err}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

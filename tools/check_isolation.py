#!/usr/bin/env python3
"""Checks that only the parallel layer (core/util/parallel.*,
core/util/thread_pool.*) isolates in the thread library's arena or enters an
arena (execute, or enqueue, which hands it work).

A team (util/parallel.h) completes on its owner alone only while nothing
under it isolates directly: its end waits in the isolation it was made in,
and a region isolated anew under it would make that end wait for a pool
thread to come. Every other isolation goes through run_isolated. Likewise a
call enters a pool only through run_on_shared_pool or run_on_own_pool
(util/thread_pool.h), which keep the arena's slots for the pool's own
threads and its callers. The harnesses around the library (tests, benches,
fuzz targets) may enter arenas of their own, to run it under a given number
of threads; they may not isolate either.

Comments and the insides of string and character literals (raw strings
included) are not code: a word there is not a use, and a "//" there does not
hide what follows it. A call split over lines is found as one. Exits 1 and
names every use outside the layer.
`--self-test` checks the checker on samples instead."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
ALLOWED = {"core/util/parallel.h", "core/util/parallel.cpp", "core/util/thread_pool.h", "core/util/thread_pool.cpp"}
# The library's own code, where only the layer enters arenas; the rest of
# FOLDERS are harnesses.
LIBRARY = ("core/", "py/src/")
HARNESSES_IN_LIBRARY = ("core/tests/",)
FOLDERS = ["core", "py", "bench", "fuzz", "examples"]
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".cxx", ".inl"}

# The patterns are matched against the whole code of a file, so that a call
# split over lines (`arena.` and `execute(` on the next) is found; a finding
# names the line where the match begins.
# tbb::this_task_arena::isolate however it is named (a namespace alias, a
# using declaration); not run_isolated.
ISOLATE = re.compile(r"\bthis_task_arena\s*::\s*isolate\b|(?<![\w.>])isolate\s*[(<]")
# task_arena::execute and task_arena::enqueue (which hands the arena work as
# execute does), named or through an object or a pointer, and
# this_task_arena::enqueue.
EXECUTE = re.compile(
    r"\b(?:this_)?task_arena\s*::\s*(?:execute|enqueue)\b|(?:\.|->)\s*(?:execute|enqueue)\s*[(<]"
)

# The tokens that decide what is code: comments, raw strings (with their
# prefixes), ordinary string and character literals, numbers (whose digit
# separators are not quotes) and identifiers (so that a prefix or a digit
# inside one is not taken for the start of a literal or a number).
TOKEN = re.compile(
    r"""(?P<line_comment>//(?:[^\n\\]|\\.|\\\n)*)
      | (?P<block_comment>/\*.*?(?:\*/|\Z))
      | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?(?:\)(?P=delim)"|\Z))
      | (?P<quoted>(?:u8|u|U|L)?(?P<q>["'])(?:[^\\\n]|\\.)*?(?:(?P=q)|$))
      | (?P<number>\.?\d(?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
      | (?P<word>[A-Za-z_]\w*)""",
    re.S | re.M | re.X,
)


def blank(text):
    """The text with every character but line ends made a space."""
    return re.sub(r"[^\n]", " ", text)


def code_of(text):
    """The source with comments and the insides of literals blanked, line
    ends kept, so that matches keep their line numbers."""

    def keep_code(m):
        kind = m.lastgroup
        if kind in ("number", "word"):
            return m.group(0)
        if kind in ("raw", "quoted"):
            # The quotes stay, so that a literal still reads as an operand.
            return '"' + blank(m.group(0))[2:] + '"' if len(m.group(0)) >= 2 else m.group(0)
        return blank(m.group(0))

    return TOKEN.sub(keep_code, text)


def findings(rel, text):
    """What the file at `rel` (relative to the root) does against the rules."""
    if rel in ALLOWED:
        return []
    may_enter = not rel.startswith(LIBRARY) or rel.startswith(HARNESSES_IN_LIBRARY)
    code = code_of(text)
    rules = [(ISOLATE, "isolates directly; use run_isolated (util/parallel.h)")]
    if not may_enter:
        rules.append(
            (EXECUTE, "enters an arena directly; use run_on_shared_pool or run_on_own_pool (util/thread_pool.h)")
        )
    found = set()
    for pattern, what in rules:
        for m in pattern.finditer(code):
            found.add((code.count("\n", 0, m.start()) + 1, what))
    return [f"{rel}:{n}: {what}" for n, what in sorted(found)]


# (file, source, lines flagged)
SAMPLES = [
    ("core/boost/a.cpp", 'const char* u = "http://x"; tbb::this_task_arena::isolate(f);', [1]),
    ("core/boost/a.cpp", "char c = '\"'; isolate(f); // \"", [1]),
    ("core/boost/a.cpp", "auto s = R\"x(a \" // )\" b)x\"; isolate(f);", [1]),
    ("core/boost/a.cpp", "int n = 1'000; isolate(f); char c = '/';", [1]),
    ("core/boost/a.cpp", "// isolate(f);\n/* isolate(f);\n arena.execute(g); */ f();", []),
    ("core/boost/a.cpp", 'log("isolate(f) and arena.execute(g)");', []),
    ("core/boost/a.cpp", "// a comment \\\n isolate(f) continued\nrun_isolated(f);", []),
    ("core/boost/a.cpp", "f();\narena.execute([] {});", [2]),
    ("core/boost/a.cpp", 'const char* u = "//"; pool->execute(f);', [1]),
    ("core/boost/a.cpp", "auto p = &tbb::task_arena::execute<F>;", [1]),
    ("core/tests/boost/a_test.cpp", "arena.execute([] {});", []),
    ("core/tests/boost/a_test.cpp", "tbb::this_task_arena::isolate(f);", [1]),
    ("py/src/fit.cpp", "arena.execute([] {});", [1]),
    ("bench/fit_bench.cpp", "arena.execute([] {}); isolate(f);", [1]),
    ("core/util/thread_pool.cpp", "arena.execute([] { tbb::this_task_arena::isolate(f); });", []),
    ("core/boost/a.cpp", "arena.enqueue([] {});\npool->enqueue(f);", [1, 2]),
    ("core/boost/a.cpp", "tbb::task_arena::enqueue(f);\ntbb::this_task_arena::enqueue(f);", [1, 2]),
    ("py/src/fit.cpp", "f();\narena.\n  execute([] {});\npool\n->enqueue(f);", [2, 5]),
    ("core/boost/a.cpp", "f();\ntbb::this_task_arena::\n isolate(f);\nx = 1; isolate\n(g);", [2, 4]),
    ("core/boost/a.cpp", "arena. // the shared one\n  execute(f);", [1]),
    ("core/boost/a.cpp", "queue.enqueue_all(f); run_enqueued(f);\n// arena.\nexecute(f);", []),
    ("core/tests/boost/a_test.cpp", "arena.enqueue([] {});\narena.\nexecute(f);", []),
    ("bench/fit_bench.cpp", "tbb::this_task_arena::\nisolate(f);", [1]),
]


def self_test():
    wrong = []
    for rel, source, want in SAMPLES:
        got = sorted({int(b.split(":")[1]) for b in findings(rel, source)})
        if got != want:
            wrong.append(f"{rel}: {source!r}: flagged lines {got}, want {want}")
    print("\n".join(wrong) if wrong else f"isolation self-test: {len(SAMPLES)} samples as expected")
    return 1 if wrong else 0


def main():
    bad = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            bad.extend(findings(rel, path.read_text(errors="replace")))
    print("\n".join(bad) if bad else "isolation: only the parallel layer isolates or enters an arena directly")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(self_test() if sys.argv[1:] == ["--self-test"] else main())

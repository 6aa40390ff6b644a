#!/usr/bin/env python3
"""Checks that the built core and extension make no static on first use under
a guard, and that what the release builds hold has no test switch in it.

A function-local static with a dynamic initialiser is made under a guard,
which is a lock: a child forked while another thread runs the initialiser
would wait for ever at its own first use. Process-wide values are kept in
constant-initialised slots filled by compare-and-swap instead (process_value
in util/process_value.h). A guard variable that is not listed in ALLOWED, with
the reason that no child meets it, is a finding.

Test switches are what the compiler makes of the files of
TQ_TEST_SWITCH_SOURCES (core/CMakeLists.txt) only with the switches on: the
symbols of the library's namespace that a file's object in tq_core_testing
defines and its object in tq_core does not. A listed file whose two objects
differ in none is an error (the release library was built with the
switches, or the file has none left). A symbol of a switch, defined or
referred to, in the release core or the extension is a finding; one of an
anonymous namespace only in an object of the same file's name.

What is read, with nm, as the folder's build.ninja links it (never a glob of
the folder, so that an object left by a deleted source is not read):
  BUILD (e.g. build/release): the switches, the core's archive, libtq_core.a
    (guards and switches), and the objects of the extension's sources that
    the native tests compile there (guards: they are built with the
    switches).
  --installed PYTHON BUILD: the extension module that PYTHON imports, through
    the pip build folder (build/py-*) whose module has the same build ID:
    every object linked into it and its core archive (guards and switches,
    the switches read from BUILD).
Exits 1 naming every finding, 2 when a build is missing or cannot be read,
or a program that the check runs (nm, readelf, PYTHON, the compiler of the
self-test) is missing or fails.
`--self-test` checks the checker instead: a planted guard, switch and hook,
compiled and found; and a missing nm and readelf, told apart from a
finding."""
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

# Guard variable -> why no forked child can meet it held.
ALLOWED: dict[str, str] = {}

root = pathlib.Path(__file__).resolve().parent.parent
CORE_ARCHIVE = "core/libtq_core.a"
OURS = "tq::"
ANONYMOUS = "(anonymous namespace)"


class Unreadable(Exception):
    """The build cannot be read as the check claims to read it."""


def run(command, check=True, **options):
    """The finished run of a program that the check runs (its output as
    text). A program that cannot be started, or fails with `check`, leaves
    the build unread, which is no finding."""
    try:
        return subprocess.run(command, capture_output=True, text=True, check=check, **options)
    except OSError as e:
        raise Unreadable(f"cannot run {command[0]}: {e.strerror or e}") from e
    except subprocess.CalledProcessError as e:
        raise Unreadable(f"{shlex.join(map(str, command))} failed with status {e.returncode}\n{e.stderr}") from e


def symbols(path, *flags):
    """[(archive member or None, nm type letter, demangled symbol)] of an
    object or archive."""
    out = run(["nm", "-C", "-A", *flags, str(path)]).stdout
    found = []
    for line in out.splitlines():
        if not line.startswith(f"{path}:"):
            continue
        rest, member = line[len(str(path)) + 1 :], None
        if path.suffix == ".a":
            member, _, rest = rest.partition(":")
        m = re.match(r"^\s*(?:[0-9a-fA-F]+\s+)?([A-Za-z?-])\s+(.+)$", rest)
        if m:
            found.append((member, m.group(1), m.group(2)))
    return found


def defined(path):
    """The symbols of the library's namespace that an object defines as its
    own code or data (not an instance that other objects may define too)."""
    return {s for _, kind, s in symbols(path, "--defined-only") if kind in "TtDdBbRr" and s.startswith(OURS)}


def switches_of(testing, release):
    return defined(testing) - defined(release)


# --- The build folder ----------------------------------------------------


def ninja_paths(text):
    return [re.sub(r"\$(.)", r"\1", t) for t in re.findall(r"(?:\$.|[^\s$])+", text)]


def build_edges(build):
    """{output: explicit inputs} of the build statements of build.ninja."""
    path = build / "build.ninja"
    if not path.is_file():
        raise Unreadable(f"{path} does not exist: build it first")
    edges = {}
    for line in re.sub(r"\$\n[ \t]*", "", path.read_text()).split("\n"):
        m = re.match(r"build((?:\$.|[^:$])*):(.*)", line)
        if not m:
            continue
        inputs = []
        for t in ninja_paths(m.group(2))[1:]:
            if t.startswith("|"):
                break
            inputs.append(t)
        for out in ninja_paths(m.group(1)):
            if out != "|":
                edges[out] = inputs
    return edges


def absolute(build, path):
    p = pathlib.Path(path)
    return p if p.is_absolute() else build / p


def objects_of(build, edges, output):
    """The objects that `output` is linked from."""
    if output not in edges:
        raise Unreadable(f"{build}/build.ninja makes no {output}")
    made = [absolute(build, o) for o in edges[output] if o.endswith(".o")]
    missing = [str(o) for o in made if not o.is_file()]
    if not made or missing:
        raise Unreadable(f"{build}/{output} is linked from no object, or from missing ones {missing}: rebuild")
    return made


def cmake_list(name):
    """The items of `set(name ...)` in core/CMakeLists.txt."""
    text = re.sub(r"#[^\n]*", "", (root / "core/CMakeLists.txt").read_text())
    m = re.search(rf"set\(\s*{name}\s+([^)]*)\)", text)
    if not m or not m.group(1).split():
        raise Unreadable(f"core/CMakeLists.txt sets no {name}")
    return m.group(1).split()


def known_switches(build):
    """{object file name (e.g. thread_setup.cpp.o): its switches}, read from
    the two objects that `build` compiles of each switch file."""
    switches = {}
    for item in cmake_list("TQ_TEST_SWITCH_SOURCES"):
        pair = [build / f"core/CMakeFiles/{target}.dir/{item}.o" for target in ("tq_core_testing", "tq_core")]
        if not all(p.is_file() for p in pair):
            raise Unreadable(f"{build} has not compiled core/{item} for both libraries: build it first")
        found = switches_of(*pair)
        if not found:
            raise Unreadable(
                f"core/{item}: its objects in tq_core_testing and tq_core define the same symbols: "
                "tq_core is built with the test switches, or the file (listed in TQ_TEST_SWITCH_SOURCES) has none"
            )
        switches[pair[0].name] = found
    return switches


def build_id(path):
    out = run(["readelf", "-n", str(path)]).stdout
    m = re.search(r"Build ID:\s*([0-9a-f]+)", out)
    if not m:
        raise Unreadable(f"{path} has no build ID to tell which build made it")
    return m.group(1)


def installed_module(python):
    """The extension module file that `python` imports, found as its import
    system would find it, without importing it."""
    find = (
        "import importlib.machinery as m, importlib.util as u, os, sys\n"
        "s = u.find_spec('tal_quorn')\n"
        "for d in (s.submodule_search_locations or []) if s else []:\n"
        "    for suffix in m.EXTENSION_SUFFIXES:\n"
        "        p = os.path.join(d, '_tal_quorn' + suffix)\n"
        "        if os.path.isfile(p):\n"
        "            print(p)\n"
        "            sys.exit(0)\n"
        "sys.exit(1)\n"
    )
    r = run([python, "-c", find], check=False, cwd=root)
    if r.returncode != 0:
        raise Unreadable(f"{python} finds no tal_quorn._tal_quorn: run make py-install\n{r.stderr}")
    return pathlib.Path(r.stdout.strip())


# --- Reading the objects -------------------------------------------------


def findings(path, switches):
    """What the object or archive at `path` holds against the rules;
    `switches` is None where they are not looked for."""
    bad = set()
    shown = relative(path)
    for member, _, symbol in symbols(path):
        where = f"{shown}({member})" if member else shown
        g = re.search(r"guard variable for (.+)$", symbol)
        if g and g.group(1) not in ALLOWED:
            bad.add(f"{where}: guard variable for {g.group(1)}")
        for file_name, names in (switches or {}).items():
            own_file = (member or path.name) == file_name
            if symbol in names and (own_file or ANONYMOUS not in symbol):
                bad.add(f"{where}: test switch {symbol}")
    return bad


def relative(path):
    try:
        return path.relative_to(root).as_posix()
    except ValueError:
        return str(path)


def core_findings(build, edges, switches):
    objects_of(build, edges, CORE_ARCHIVE)  # the archive is linked from objects that exist
    return findings(build / CORE_ARCHIVE, switches)


def check_build(build):
    """A CMake build of the library with its tests: its switches, its core
    archive, and the objects of the extension's sources that its native
    tests compile."""
    switches = known_switches(build)
    edges = build_edges(build)
    bad = core_findings(build, edges, switches)
    py_src = (root / "py/src").resolve()
    native = [
        absolute(build, o)
        for o, ins in edges.items()
        if o.endswith(".o") and ins and absolute(build, ins[0]).resolve().parent == py_src
    ]
    for obj in native:
        if not obj.is_file():
            raise Unreadable(f"{obj} is missing: build it first")
        bad |= findings(obj, None)
    count = sum(map(len, switches.values()))
    return bad, f"none of {count} test switches in {CORE_ARCHIVE} of {relative(build)}; {len(native)} native test objects"


def check_installed(python, switches_build):
    """The extension that `python` imports, through the pip build that
    linked it: every object linked into it and its core archive."""
    switches = known_switches(switches_build)
    module = installed_module(python)
    want = build_id(module)
    linked = [b / "py" / module.name for b in sorted(root.glob("build/py-*"))]
    linked = [f for f in linked if f.is_file() and build_id(f) == want]
    if not linked:
        raise Unreadable(f"no build/py-*/py/{module.name} has the build ID of {module}: run make py-install")
    build = linked[0].parent.parent
    edges = build_edges(build)
    made = objects_of(build, edges, f"py/{module.name}")
    bad = core_findings(build, edges, switches)
    for obj in made:
        bad |= findings(obj, switches)
    count = sum(map(len, switches.values()))
    return bad, (f"none of {count} test switches in {relative(build / CORE_ARCHIVE)} and the {len(made)} objects of "
                 f"{relative(linked[0])} (installed as {module})")


# --- Self-test -----------------------------------------------------------

# A switch file: its switch, its hook and its ordinary function.
SWITCH_FILE = """\
#include <atomic>
namespace tq {
#if defined(TQ_TEST_SWITCHES)
namespace {
std::atomic<void (*)()> planted_hook{nullptr};
}
void set_planted_hook(void (*hook)()) noexcept { planted_hook.store(hook); }
#endif
int planted_work() {
#if defined(TQ_TEST_SWITCHES)
  if (void (*hook)() = planted_hook.load()) hook();
#endif
  return 1;
}
}  // namespace tq
"""

# An object that calls the switch and makes a static under a guard; and the
# same names in another namespace, which are no switch.
USER = """\
#include <string>
#include <unistd.h>
namespace tq {
void set_planted_hook(void (*hook)()) noexcept;
std::size_t planted_length() {
  static const std::string s = std::to_string(getpid());
  return s.size();
}
void call_planted() { set_planted_hook(nullptr); }
}  // namespace tq
namespace other::tq {
void set_planted_hook(void (*)()) noexcept {}
}  // namespace other::tq
"""


def self_test():
    wrong = []
    with tempfile.TemporaryDirectory() as tmp:
        cxx = shlex.split(os.environ.get("CXX", "c++"))

        def compiled(name, text, *flags):
            source, obj = pathlib.Path(tmp, f"{name}.cpp"), pathlib.Path(tmp, f"{name}.cpp.o")
            source.write_text(text)
            run([*cxx, "-std=c++20", "-O2", *flags, "-c", str(source), "-o", str(obj)])
            return obj

        testing = compiled("switch_file", SWITCH_FILE, "-DTQ_TEST_SWITCHES")
        hook, switch = "tq::(anonymous namespace)::planted_hook", "tq::set_planted_hook(void (*)())"
        found = switches_of(testing, compiled("release", SWITCH_FILE))
        if found != {hook, switch}:
            wrong.append(f"switches of the planted file: {sorted(found)}, want {sorted([hook, switch])}")
        if switches_of(testing, compiled("release_with_switches", SWITCH_FILE, "-DTQ_TEST_SWITCHES")):
            wrong.append("a release object built with the switches differs from the test build")
        switches = {testing.name: {hook, switch}}
        guard = "guard variable for tq::planted_length()::s"
        renamed = pathlib.Path(tmp, "renamed.cpp.o")
        renamed.write_bytes(testing.read_bytes())
        cases = [
            (compiled("user", USER), {guard, f"test switch {switch}"}),
            (testing, {f"test switch {hook}", f"test switch {switch}"}),
            # The hook's name counts only in an object of its own file's name.
            (renamed, {f"test switch {switch}"}),
        ]
        for obj, want in cases:
            got = {f.split(": ", 1)[1] for f in findings(obj, switches)}
            if got != want:
                wrong.append(f"planted {obj.name}: found {sorted(got)}, want {sorted(want)}")
        # With neither program on the path, reading an object leaves it
        # unread (exit 2), not a traceback (exit 1, a finding's).
        path = os.environ.get("PATH")
        os.environ["PATH"] = tmp
        try:
            for tool, read in (("nm", lambda: findings(testing, switches)), ("readelf", lambda: build_id(testing))):
                try:
                    read()
                    wrong.append(f"{tool} not found, yet {testing.name} was read")
                except Unreadable as e:
                    if f"cannot run {tool}" not in str(e):
                        wrong.append(f"{tool} not found: {e}")
                except Exception as e:
                    wrong.append(f"{tool} not found: {type(e).__name__}: {e}")
        finally:
            if path is None:
                del os.environ["PATH"]
            else:
                os.environ["PATH"] = path
    done = ("static guards self-test: a planted switch file, guard and use found as expected; a missing nm and "
            "readelf leave the build unread")
    print("\n".join(wrong) if wrong else done)
    return 1 if wrong else 0


def main(args):
    try:
        if args == ["--self-test"]:
            return self_test()
        if len(args) == 3 and args[0] == "--installed":
            bad, read = check_installed(args[1], pathlib.Path(args[2]).resolve())
        elif len(args) == 1 and not args[0].startswith("-"):
            bad, read = check_build(pathlib.Path(args[0]).resolve())
        else:
            print(f"usage: {sys.argv[0]} BUILD | --installed PYTHON BUILD | --self-test", file=sys.stderr)
            return 2
    except Unreadable as e:
        print(f"static guards: {e}", file=sys.stderr)
        return 2
    if bad:
        print("\n".join(sorted(bad)))
        return 1
    print(f"static guards: no guard and {read}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Checks that the built core and extension make no static on first use under
a guard, and that what the release builds hold has no test switch in it.

A function-local static with a dynamic initialiser is made under a guard,
which is a lock: a child forked while another thread runs the initialiser
would wait for ever at its own first use. Process-wide values are kept in
constant-initialised slots filled by compare-and-swap instead (process_value
in util/lazy_value.h). A guard variable that is not listed in ALLOWED, with
the reason that no child meets it, is a finding.

Test switches are the functions and variables that the files of
TQ_TEST_SWITCH_SOURCES (core/CMakeLists.txt) declare at namespace scope
inside `#if defined(TQ_TEST_SWITCHES)` and name nowhere outside such a block;
they are read from those files on each run, and a listed file that declares
none is an error. A symbol of one (defined, or referred to) in the release
core or the extension is a finding: a switch declared in a header in any
object, one declared in a source (its hooks) in that source's objects.

What is read, with nm:
  BUILD (e.g. build/release): the core's archive, libtq_core.a (guards and
    switches), and the objects of the extension's sources that the native
    tests compile there (guards: they are built with the switches).
  --installed PYTHON: the extension module that PYTHON imports, through the
    pip build folder (build/py-*) whose module has the same build ID: every
    object linked into it and its core archive (guards and switches).
The objects are those that the folder's build.ninja links, never a glob of
the folder, so that an object left by a deleted source is not read; they
must be compiled from the sources in the tree now, and be no older than any
file that ninja recorded them to depend on. Exits 1 naming every finding,
2 when the build is missing, stale or cannot be read.
`--self-test` checks the checker instead: samples of switch blocks, and a
planted guard, switch and hook compiled and found."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from check_isolation import code_of

# Guard variable -> why no forked child can meet it held.
ALLOWED: dict[str, str] = {}

root = pathlib.Path(__file__).resolve().parent.parent
SWITCH_DEFINE = "TQ_TEST_SWITCHES"
CORE_ARCHIVE = "core/libtq_core.a"


class Unreadable(Exception):
    """The build cannot be read as the check claims to read it."""


# --- The test switches, from the sources --------------------------------
# A name counts as a switch when it is declared on a line that only a build
# with the switches compiles and no other line names it: a release build of
# the file cannot make a symbol of it.

WITH_SWITCHES = re.compile(rf"defined\s*(?:\(\s*{SWITCH_DEFINE}\s*\)|{SWITCH_DEFINE}\b)")
DIRECTIVE = re.compile(r"\s*#\s*(\w+)(.*)")
KEYWORDS = {
    "alignas", "auto", "bool", "char", "const", "constexpr", "constinit", "consteval", "decltype", "double",
    "explicit", "extern", "float", "inline", "int", "long", "noexcept", "operator", "override", "short",
    "signed", "static", "thread_local", "unsigned", "void", "volatile",
}  # fmt: skip
NOT_DECLARING = {"using", "typedef", "static_assert", "struct", "class", "union", "enum", "friend", "template"}


def switched_lines(code):
    """For each line of `code` (comments already blanked), whether it is
    compiled only with the switches; None for a directive."""
    states, stack = [], []  # stack: [this branch is switched, the #else is]
    for line in code.split("\n"):
        m = DIRECTIVE.match(line)
        if not m:
            states.append(any(on for on, _ in stack))
            continue
        word, rest = m.group(1), m.group(2).strip()
        if word in ("if", "ifdef", "ifndef"):
            cond = {"ifdef": f"defined({rest})", "ifndef": f"!defined({rest})"}.get(word, rest)
            terms = [] if "||" in cond else [c.strip() for c in cond.split("&&")]
            if len(terms) == 1 and re.fullmatch(r"!\s*" + WITH_SWITCHES.pattern, terms[0]):
                stack.append([False, True])
            else:
                stack.append([any(WITH_SWITCHES.fullmatch(c) for c in terms), False])
        elif word in ("elif", "else") and stack:
            stack[-1][0] = stack[-1][1]
        elif word == "endif" and stack:
            stack.pop()
        states.append(None)
    return states


def switch_names(text):
    """The names, qualified as nm shows them, that `text` (a header or a
    source) declares at namespace scope only where the switches are on and
    names nowhere else."""
    code = code_of(text)
    tokens = []  # (token, whether its line is switched)
    for line, switched in zip(code.split("\n"), switched_lines(code)):
        if switched is not None:
            tokens += [(t, switched) for t in re.findall(r"[A-Za-z_]\w*|\"[^\"]*\"|'[^']*'|\S", line)]
    elsewhere = {t for t, switched in tokens if not switched}
    declared = set()
    # Walks the namespace scope: a statement ends at a `;` or with the body
    # of a function; the braces of a namespace or a linkage block open a
    # scope (its name, or "" for a linkage block).
    scopes, statement, paren, i = [], [], 0, 0
    while i < len(tokens):
        t = tokens[i][0]
        words = [u for u, _ in statement]
        if paren == 0 and t == "{" and "namespace" in words[:2]:
            named = "::".join(u for u in words[words.index("namespace") + 1 :] if u != ":")
            scopes.append(named or "(anonymous namespace)")
            statement = []
        elif paren == 0 and t == "{" and len(words) == 2 and words[0] == "extern" and words[1][0] == '"':
            scopes.append("")
            statement = []
        elif paren == 0 and t == "}" and not statement and scopes:
            scopes.pop()
        elif paren == 0 and (t in ("{", "=", ";") or (t == "(" and words[:1] and words[0] in NOT_DECLARING)):
            statement.append(tokens[i])
            # Skips the initialiser or body to the statement's end.
            depth = 0
            while i < len(tokens):
                u = tokens[i][0]
                depth += u in ("{", "(")
                depth -= u in ("}", ")")
                if (u == ";" and depth == 0) or (u == "}" and depth == 0 and t == "{"):
                    break
                i += 1
            name = declarator(statement)
            if name and name[1] and name[0].split("::")[-1] not in elsewhere:
                declared.add("::".join([*filter(None, scopes), name[0]]))
            statement = []
        else:
            paren += (t == "(") - (t == ")")
            statement.append(tokens[i])
        i += 1
    return declared


def is_name(token):
    return re.fullmatch(r"[A-Za-z_]\w*", token) is not None and token not in KEYWORDS


def qualified(statement, k):
    """The name at statement[k] with the qualifiers written before it."""
    parts, j = [statement[k][0]], k
    while j >= 3 and statement[j - 1][0] == statement[j - 2][0] == ":" and is_name(statement[j - 3][0]):
        parts.insert(0, statement[j - 3][0])
        j -= 3
    return "::".join(parts), statement[k][1]


def declarator(statement):
    """The declared name of a statement's tokens up to its initialiser or
    body, with whether its line is switched: the name before the first parenthesis
    outside template arguments (a function), else the last name (a
    variable). None for what declares no object or function."""
    if not statement or {t for t, _ in statement[:2]} & (NOT_DECLARING | {"namespace"}):
        return None
    angle, paren, last = 0, 0, None
    for k, (t, _) in enumerate(statement):
        if t == "<":
            angle += 1
        elif t == ">":
            angle -= 1
        elif t == "(":
            if angle == 0 and paren == 0 and last is not None and statement[k - 1][0] == last[0].split("::")[-1]:
                return last
            # A pointer to a function or an array: `void (*hook)()`.
            rest = statement[k + 1 :]
            inner = [u for u in rest if u[0] not in ("*", "&")]
            if angle == paren == 0 and rest and rest[0][0] in ("*", "&") and len(inner) > 1:
                if is_name(inner[0][0]) and inner[1][0] in (")", "["):
                    return inner[0]
            paren += 1
        elif t == ")":
            paren -= 1
        elif angle == paren == 0 and is_name(t):
            last = qualified(statement, k)
    return last


def cmake_list(text, name):
    """The items of `set(name ...)` in a CMake file."""
    text = re.sub(r"#[^\n]*", "", text)
    m = re.search(rf"set\(\s*{name}\s+([^)]*)\)", text)
    if not m:
        raise Unreadable(f"core/CMakeLists.txt sets no {name}")
    return m.group(1).split()


def known_switches():
    """(names declared in headers, {source relative to the root: its own
    names}), from the files of TQ_TEST_SWITCH_SOURCES."""
    listed = cmake_list((root / "core/CMakeLists.txt").read_text(), "TQ_TEST_SWITCH_SOURCES")
    if not listed:
        raise Unreadable("TQ_TEST_SWITCH_SOURCES in core/CMakeLists.txt is empty")
    in_headers, own = set(), {}
    for item in listed:
        source = root / "core" / item
        header = source.with_suffix(".h")
        if not source.is_file():
            raise Unreadable(f"TQ_TEST_SWITCH_SOURCES lists core/{item}, which does not exist")
        from_header = switch_names(header.read_text()) if header.is_file() else set()
        from_source = switch_names(source.read_text()) - from_header
        if not from_header and not from_source:
            raise Unreadable(f"core/{item} (TQ_TEST_SWITCH_SOURCES) declares no test switch")
        in_headers |= from_header
        own[source.relative_to(root).as_posix()] = from_source
    return in_headers, own


# --- The objects, from the build folder ----------------------------------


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
    """The objects that `output` is made of, each with the source it is
    compiled from."""
    if output not in edges:
        raise Unreadable(f"{build}/build.ninja makes no {output}")
    made = {}
    for obj in edges[output]:
        if obj.endswith(".o"):
            source = edges.get(obj, [None])[0]
            if source is None:
                raise Unreadable(f"{build}/build.ninja compiles no {obj}")
            made[obj] = absolute(build, source).resolve()
    if not made:
        raise Unreadable(f"{build}/build.ninja makes {output} of no object")
    return made


def check_fresh(build, objects, output=None):
    """Raises unless every object exists, is no older than a file it was
    compiled from (as ninja recorded them) and, given the output they are
    linked into, no newer than it."""
    ninja = shutil.which("ninja")
    if ninja is None:
        raise Unreadable("no ninja on the PATH to read the build's record of dependencies")
    out = subprocess.run(
        [ninja, "-C", str(build), "-t", "deps", *objects], capture_output=True, text=True, check=True
    ).stdout
    deps, current = {}, None
    for line in out.split("\n"):
        if line and not line[0].isspace():
            current = line.split(":")[0]
            deps[current] = [] if "#deps" in line else None
        elif line.strip() and deps.get(current) is not None:
            deps[current].append(line.strip())
    linked = absolute(build, output).stat().st_mtime_ns if output else None
    for obj in objects:
        path = absolute(build, obj)
        if not path.is_file() or deps.get(obj) is None:
            raise Unreadable(f"{path} is missing or was not built by ninja: rebuild")
        made = path.stat().st_mtime_ns
        if linked is not None and made > linked:
            raise Unreadable(f"{path} is newer than {output}: rebuild")
        for dep in deps[obj]:
            dep_path = absolute(build, dep)
            if not dep_path.exists() or dep_path.stat().st_mtime_ns > made:
                raise Unreadable(f"{path} is older than {dep_path} (or it is gone): rebuild")


def check_sources(build, made, wanted, what):
    """Raises unless the objects in `made` are compiled from `wanted` alone
    and from all of it."""
    have = set(made.values())
    wanted = {p.resolve() for p in wanted}
    if have != wanted:
        extra = sorted(str(p) for p in have - wanted)
        missing = sorted(str(p) for p in wanted - have)
        raise Unreadable(f"{build} builds {what} from other sources than the tree's (gone: {extra}, "
                         f"new: {missing}): rebuild")


def core_sources():
    modules = cmake_list((root / "core/CMakeLists.txt").read_text(), "TQ_MODULES")
    return [p for m in modules for p in (root / "core" / m).glob("*.cpp")]


def read_core(build, edges):
    """The core archive, checked fresh and whole: (path, {member: source})."""
    made = objects_of(build, edges, CORE_ARCHIVE)
    check_sources(build, made, core_sources(), CORE_ARCHIVE)
    check_fresh(build, list(made), CORE_ARCHIVE)
    members = {}
    for obj, source in made.items():
        members.setdefault(pathlib.Path(obj).name, set()).add(source)
    return build / CORE_ARCHIVE, members


def build_id(path):
    out = subprocess.run(["readelf", "-n", str(path)], capture_output=True, text=True, check=True).stdout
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
    r = subprocess.run([python, "-c", find], capture_output=True, text=True, cwd=root)
    if r.returncode != 0:
        raise Unreadable(f"{python} finds no tal_quorn._tal_quorn: run make py-install\n{r.stderr}")
    return pathlib.Path(r.stdout.strip())


# --- Reading the objects -------------------------------------------------

NM_LINE = re.compile(r"^\s*(?:[0-9a-fA-F]+\s+)?([A-Za-z?-])\s+(.+)$")
GUARD = re.compile(r"guard variable for (.+)$")


def name_pattern(names):
    if not names:
        return None
    alternatives = "|".join(sorted(map(re.escape, names)))
    return re.compile(rf"(?<![\w:])(?:{alternatives})(?!\w)")


def findings(path, shown, sources_of, switches):
    """What the object or archive at `path` holds against the rules.
    sources_of(member) gives the sources that an archive member (None for an
    object) was compiled from; switches is None where they are not looked
    for, else (names declared in headers, {source: its own names})."""
    out = subprocess.run(["nm", "-C", "-A", str(path)], capture_output=True, text=True, check=True).stdout
    in_headers = name_pattern(switches[0]) if switches else None
    own = {s: name_pattern(n) for s, n in switches[1].items()} if switches else {}
    bad = set()
    for line in out.splitlines():
        if not line.startswith(f"{path}:"):
            continue
        rest = line[len(str(path)) + 1 :]
        member = None
        if path.suffix == ".a":
            member, _, rest = rest.partition(":")
        m = NM_LINE.match(rest)
        if not m:
            continue
        symbol = m.group(2)
        where = f"{shown}({member})" if member else shown
        g = GUARD.search(symbol)
        if g and g.group(1) not in ALLOWED:
            bad.add(f"{where}: guard variable for {g.group(1)}")
        hooks = [own[s] for s in sources_of(member) if own.get(s)]
        if (in_headers and in_headers.search(symbol)) or any(h.search(symbol) for h in hooks):
            bad.add(f"{where}: test switch {symbol}")
    return bad


def relative(path):
    try:
        return path.relative_to(root).as_posix()
    except ValueError:
        return str(path)


def core_findings(build, edges, switches):
    """The core archive, checked fresh and whole, and what it holds."""
    archive, members = read_core(build, edges)
    by_root = {m: {relative(s) for s in sources} for m, sources in members.items()}
    return relative(archive), findings(archive, relative(archive), lambda m: by_root.get(m, ()), switches)


def objects_findings(build, objects, switches):
    bad = set()
    for obj in sorted(objects):
        bad |= findings(absolute(build, obj), relative(absolute(build, obj)), lambda m: (), switches)
    return bad


def check_build(build, switches):
    """A CMake build of the library: its core archive, and the objects of
    the extension's sources that its native tests compile."""
    edges = build_edges(build)
    archive, bad = core_findings(build, edges, switches)
    py_src = (root / "py/src").resolve()
    native = [
        o for o, ins in edges.items() if o.endswith(".o") and ins and absolute(build, ins[0]).resolve().parent == py_src
    ]
    if native:
        check_fresh(build, native)
    bad |= objects_findings(build, native, None)
    return bad, f"{archive} and {len(native)} native test objects of the extension's sources"


def check_installed(python, switches):
    """The extension that `python` imports, through the pip build that
    linked it: every object linked into it and its core archive."""
    module = installed_module(python)
    want = build_id(module)
    linked = [b / "py" / module.name for b in sorted(root.glob("build/py-*"))]
    linked = [f for f in linked if f.is_file() and build_id(f) == want]
    if not linked:
        raise Unreadable(f"no build/py-*/py/{module.name} has the build ID of {module}: run make py-install")
    build, output = linked[0].parent.parent, f"py/{module.name}"
    edges = build_edges(build)
    made = objects_of(build, edges, output)
    check_sources(build, made, (root / "py/src").glob("*.cpp"), output)
    check_fresh(build, list(made), output)
    archive, bad = core_findings(build, edges, switches)
    bad |= objects_findings(build, made, switches)
    return bad, f"{archive} and the {len(made)} objects of {relative(linked[0])} (installed as {module})"


# --- Self-test -----------------------------------------------------------

# (text of a header or source, the switch names it declares)
SAMPLES = [
    ("#if defined(TQ_TEST_SWITCHES)\nvoid set_hook(void (*hook)()) noexcept;\n#endif", {"set_hook"}),
    ("#ifdef TQ_TEST_SWITCHES\nvoid a(bool on);\n#else\nvoid b();\n#endif\nvoid c();", {"a"}),
    ("#ifndef TQ_TEST_SWITCHES\nvoid a();\n#else\nvoid b(int n);\n#endif", {"b"}),
    ("#if defined(X) && defined(TQ_TEST_SWITCHES)\nint a;\n#elif Y\nint b;\n#endif", {"a"}),
    ("#if !defined(TQ_TEST_SWITCHES)\nint a;\n#elif Y\nint b;\n#else\nint c;\n#endif", {"b", "c"}),
    ("#if defined(TQ_TEST_SWITCHES) || defined(X)\nint a;\n#endif", set()),
    # Qualified as nm shows them.
    ("namespace tq::py {\n#if defined(TQ_TEST_SWITCHES)\nnamespace {\nstd::atomic<void (*)()> hook{nullptr};\n}\n"
     "void (*raw)() = nullptr;\nvoid Gate::set(int n) { g(n); }\n#endif\n}  // namespace tq::py",
     {"tq::py::(anonymous namespace)::hook", "tq::py::raw", "tq::py::Gate::set"}),
    ("#if defined(TQ_TEST_SWITCHES)\nconstexpr size_t kNone = SIZE_MAX;\nstd::atomic<size_t> n{kNone};\n#endif",
     {"kNone", "n"}),
    # Defined both ways, or named outside a block: not a switch.
    ("#if defined(TQ_TEST_SWITCHES)\nbool refused() { return on; }\n#else\nbool refused() { return false; }\n#endif",
     set()),
    ("#if defined(TQ_TEST_SWITCHES)\nint used;\n#endif\nint f() { return used; }", set()),
    # A block inside a function declares nothing; the function around it is
    # no switch.
    ("size_t f() {\n#if defined(TQ_TEST_SWITCHES)\n  const size_t set = g();\n  if (set) return set;\n#endif\n"
     "  return 1;\n}", set()),
    ("#if defined(TQ_TEST_SWITCHES)\nvoid f(X x = X{}) {\n  int local = a;\n  g(local);\n}\nint v = h(1);\n#endif",
     {"f", "v"}),
    # A directive in a comment is none; a nested #if keeps the block's state.
    ("// #if defined(TQ_TEST_SWITCHES)\nint a;\n/* #endif */", set()),
    ("#if defined(TQ_TEST_SWITCHES)\n#if X\nint a;\n#else\nint b;\n#endif\n#endif", {"a", "b"}),
    ("#if defined(TQ_TEST_SWITCHES)\nstruct S { int x; };\nusing T = int;\nenum class E { a, b };\n"
     "static_assert(sizeof(S) > 0);\n#endif", set()),
]

PLANTED = """\
#include <string>
#include <unistd.h>
namespace tq {
void set_planted_hook(void (*hook)()) noexcept;
namespace {
void (*planted_hook)() = nullptr;
}
std::size_t planted_length() {
  static const std::string s = std::to_string(getpid());
  return s.size();
}
void call_planted() { set_planted_hook(nullptr); }
void (**planted_hook_at())() { return &planted_hook; }
}  // namespace tq
// The same name in another namespace is no switch.
namespace other::tq {
void set_planted_hook(int) {}
}  // namespace other::tq
"""


def self_test():
    wrong = []
    for text, want in SAMPLES:
        got = switch_names(text)
        if got != want:
            wrong.append(f"{text!r}: switches {sorted(got)}, want {sorted(want)}")
    with tempfile.TemporaryDirectory() as tmp:
        source, obj = pathlib.Path(tmp, "planted.cpp"), pathlib.Path(tmp, "planted.o")
        source.write_text(PLANTED)
        cxx = shlex.split(os.environ.get("CXX", "c++"))
        subprocess.run([*cxx, "-std=c++20", "-O2", "-c", str(source), "-o", str(obj)], check=True)
        guard = "guard variable for tq::planted_length()::s"
        hook = "tq::(anonymous namespace)::planted_hook"
        cases = [
            # (switches, sources of the object, lines wanted)
            (None, (), {guard}),
            (({"tq::set_planted_hook"}, {}), (), {guard, "test switch tq::set_planted_hook(void (*)())"}),
            ((set(), {"planted.cpp": {hook}}), ("planted.cpp",), {guard, f"test switch {hook}"}),
            ((set(), {"other.cpp": {hook}}), ("planted.cpp",), {guard}),
        ]
        for switches, sources, want in cases:
            got = {f.split(": ", 1)[1] for f in findings(obj, "planted.o", lambda m, s=sources: s, switches)}
            if got != want:
                wrong.append(f"planted object with switches {switches}: found {sorted(got)}, want {sorted(want)}")
    done = f"static guards self-test: {len(SAMPLES)} samples and a planted object as expected"
    print("\n".join(wrong) if wrong else done)
    return 1 if wrong else 0


def main(args):
    if args == ["--self-test"]:
        return self_test()
    try:
        switches = known_switches()
        if len(args) == 2 and args[0] == "--installed":
            bad, read = check_installed(args[1], switches)
        elif len(args) == 1 and not args[0].startswith("-"):
            bad, read = check_build(pathlib.Path(args[0]).resolve(), switches)
        else:
            print(f"usage: {sys.argv[0]} BUILD | --installed PYTHON | --self-test", file=sys.stderr)
            return 2
    except (Unreadable, subprocess.CalledProcessError) as e:
        print(f"static guards: {e}", file=sys.stderr)
        return 2
    if bad:
        print("\n".join(sorted(bad)))
        return 1
    count = len(switches[0]) + sum(map(len, switches[1].values()))
    print(f"static guards: no guard and none of {count} test switches in {read}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

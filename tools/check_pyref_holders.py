#!/usr/bin/env python3
"""Checks that no PyRef is held in a standard container, std::optional,
std::function, std::variant or a standard smart pointer, in py/src.

Dropping a PyRef may run Python code, during which the interpreter may end
the thread by unwinding it (py_ref.h, exit_gate.h); the destructors of the
standard containers and wrappers are noexcept, so an unwinding that began in
one would end the process. A type holds a PyRef when it has a data member
(or a base) of type PyRef, of a type that holds one, or of a standard
template over one; a pointer or a reference to one holds none. Every class
and struct of py/src is read, through as many files and layers of holders
as there are, and so are the names that `using` makes for them. Then every
standard template named below is flagged whose arguments name PyRef or a
holder other than through a pointer or a reference, wherever it stands: a
member, a local, a return type, an alias.

Comments and the insides of string and character literals are not code (the
same reading as tools/check_isolation.py), and a use split over lines is
found as one. Exits 1 and names every use, with the holder it holds.
`--self-test` checks the checker on samples instead."""
import pathlib
import re
import sys

from check_isolation import code_of

root = pathlib.Path(__file__).resolve().parent.parent
FOLDER = "py/src"
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".cxx", ".inl"}

# The standard templates whose destructors are noexcept and that destroy
# what their arguments name: containers, adaptors, wrappers, smart pointers.
TEMPLATES = (
    "vector deque list forward_list array map multimap unordered_map unordered_multimap set multiset "
    "unordered_set unordered_multiset stack queue priority_queue pair tuple optional function "
    "move_only_function variant expected unique_ptr shared_ptr"
).split()
# std::NAME<, or NAME< standing alone (after `using namespace std` or a
# using declaration); not another scope's NAME, nor a member.
TEMPLATE_USE = re.compile(
    r"(?:\bstd\s*::\s*|(?<![\w:.])(?<!->))(?P<name>" + "|".join(TEMPLATES) + r")\s*<"
)
CLASS_HEAD = re.compile(r"\b(?:class|struct)\s+(?P<name>[A-Za-z_]\w*)(?:\s+final)?\s*(?P<bases>:[^{;()]*)?\{")
ALIAS = re.compile(r"\busing\s+(?P<name>[A-Za-z_]\w*)\s*=\s*(?P<type>[^;]*);")
ACCESS = re.compile(r"\b(?:public|private|protected)\s*:(?!:)")


def closing(code, start, open_char, close_char):
    """The index just past the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(code)):
        if code[i] == open_char:
            depth += 1
        elif code[i] == close_char:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def template_arguments(code, start):
    """The text between the '<' at `start` and the '>' that closes it (a
    '>>' closes two); brackets of other kinds nest inside."""
    depth = 0
    nest = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            nest += 1
        elif c in ")]}":
            nest -= 1
        elif nest == 0 and c == "<":
            depth += 1
        elif nest == 0 and c == ">":
            depth -= 1
            if depth == 0:
                return code[start + 1 : i]
        elif nest == 0 and c == ";":
            break
    return code[start + 1 :]


def held(name, text):
    """Whether `text` names `name` as a value: not only through a pointer or
    a reference."""
    return re.search(r"\b" + re.escape(name) + r"\b(?!\s*(?:const\b\s*)?[*&])", text) is not None


def top_level_statements(body):
    """The statements directly inside a class body: nested braces (function
    bodies, brace initialisers, nested classes) end a statement and are left
    out; so are access labels."""
    out = []
    depth = 0
    current = []
    for c in ACCESS.sub(";", body):
        if c == "{":
            if depth == 0:
                out.append("".join(current))
                current = []
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0:
            if c == ";":
                out.append("".join(current))
                current = []
            else:
                current.append(c)
    out.append("".join(current))
    return [s.strip() for s in out if s.strip()]


def paren_outside_templates(statement):
    """Whether a '(' stands outside every template argument list: a function
    declaration (a data member's type has none there)."""
    depth = 0
    for c in statement:
        if c == "<":
            depth += 1
        elif c == ">":
            depth = max(0, depth - 1)
        elif c == "(" and depth == 0:
            return True
    return False


def data_members(body):
    """The declarations of the instance data members of a class body."""
    members = []
    for s in top_level_statements(body):
        if re.match(r"(?:static|using|typedef|friend|template|enum|class|struct)\b", s):
            continue
        if paren_outside_templates(s):
            continue
        members.append(s)
    return members


def classes_of(code):
    """(name, base clause, data member declarations) of every class or
    struct defined in the code, nested ones included."""
    out = []
    for m in CLASS_HEAD.finditer(code):
        brace = m.end() - 1
        body = code[brace + 1 : closing(code, brace, "{", "}") - 1]
        out.append((m.group("name"), m.group("bases") or "", data_members(body)))
    return out


def holders(codes):
    """Every name that holds a PyRef, with what it holds it through."""
    found = {"PyRef": "PyRef"}
    classes = [c for code in codes.values() for c in classes_of(code)]
    aliases = [(m.group("name"), m.group("type")) for code in codes.values() for m in ALIAS.finditer(code)]
    changed = True
    while changed:
        changed = False
        for name, bases, members in classes:
            if name in found:
                continue
            for part in [bases] + members:
                through = next((h for h in found if held(h, part)), None)
                if through is not None:
                    found[name] = through
                    changed = True
                    break
        for name, type_text in aliases:
            if name in found:
                continue
            through = next((h for h in found if held(h, type_text)), None)
            if through is not None:
                found[name] = through
                changed = True
    return found


def findings(codes):
    """The uses against the rule in `codes` ({relative path: code})."""
    found = holders(codes)
    bad = []
    for rel, code in sorted(codes.items()):
        for m in TEMPLATE_USE.finditer(code):
            args = template_arguments(code, m.end() - 1)
            names = [h for h in found if held(h, args)]
            if not names:
                continue
            line = code.count("\n", 0, m.start()) + 1
            what = ", ".join(h if h == "PyRef" else f"{h} (which holds {found[h]})" for h in sorted(names))
            bad.append(
                f"{rel}:{line}: std::{m.group('name')} holds {what}; its destructor is noexcept, and dropping "
                "a PyRef may unwind (py_ref.h)"
            )
    return bad


def read_tree():
    codes = {}
    for path in sorted((root / FOLDER).rglob("*")):
        if path.suffix in SUFFIXES and path.is_file():
            codes[path.relative_to(root).as_posix()] = code_of(path.read_text(errors="replace"))
    return codes


# ({file: source}, {(file, line) flagged})
HOLDER = "struct Float32Array {\n  PyRef array;\n  explicit operator bool() const noexcept { return bool(array); }\n};\n"
SAMPLES = [
    ({"py/src/a.cpp": "std::vector<PyRef> refs;\nPyRef one;"}, {("py/src/a.cpp", 1)}),
    ({"py/src/a.h": HOLDER, "py/src/b.cpp": "int f();\nstd::optional<Float32Array> x;"}, {("py/src/b.cpp", 2)}),
    ({"py/src/a.h": HOLDER + "struct Args {\n  int n;\n  Float32Array x;\n};", "py/src/b.cpp": "std::function<void()> f;\nstd::tuple<int, Args> t;"},
     {("py/src/b.cpp", 2)}),
    ({"py/src/a.cpp": "std::vector<PyRef*> a; std::optional<const PyRef&> b;\nstd::function<void(const PyRef &)> c;"}, set()),
    ({"py/src/a.cpp": "struct View { PyRef* ref; const Float32Array& x; };\nstd::vector<View> v;"}, set()),
    ({"py/src/a.cpp": "class Maker {\n public:\n  PyRef make() const { PyRef r; return r; }\n  static PyRef cache;\n private:\n  int n_ = 0;\n};\nstd::vector<Maker> m;"},
     set()),
    ({"py/src/a.cpp": '// std::vector<PyRef> a;\nconst char* s = "std::optional<PyRef>";\n/* std::deque<PyRef> */'}, set()),
    ({"py/src/a.h": HOLDER, "py/src/b.cpp": "auto f() -> std::optional<\n    Float32Array> {\n  return {};\n}"}, {("py/src/b.cpp", 1)}),
    ({"py/src/a.cpp": "std::map<int, std::pair<int, PyRef>> m;"}, {("py/src/a.cpp", 1)}),
    ({"py/src/a.cpp": "using Ref = PyRef;\nstd::deque<Ref> q;"}, {("py/src/a.cpp", 2)}),
    ({"py/src/a.h": HOLDER + "struct Named : Float32Array { const char* name; };", "py/src/b.cpp": "std::array<Named, 2> a;"},
     {("py/src/b.cpp", 1)}),
    ({"py/src/a.cpp": "struct PyRefView { PyObject* p; };\nstd::vector<PyRefView> v; std::vector<MyPyRef> w;"}, set()),
    ({"py/src/a.cpp": "using namespace std;\nvector<PyRef> v;\nauto o = optional_arg<PyRef>(x);\ntq::list<PyRef> own;"},
     {("py/src/a.cpp", 2)}),
    ({"py/src/a.h": HOLDER, "py/src/b.cpp": "std::unique_ptr<Float32Array> p;\nstd::variant<int, Float32Array> v;"},
     {("py/src/b.cpp", 1), ("py/src/b.cpp", 2)}),
    ({"py/src/a.cpp": "struct Outer {\n  struct Inner { PyRef r; };\n  Inner inner;\n};\nstd::set<Outer> s;"}, {("py/src/a.cpp", 5)}),
]


def self_test():
    wrong = []
    for files, want in SAMPLES:
        got = {(b.split(":")[0], int(b.split(":")[1])) for b in findings({k: code_of(v) for k, v in files.items()})}
        if got != want:
            wrong.append(f"{files!r}: flagged {sorted(got)}, want {sorted(want)}")
    print("\n".join(wrong) if wrong else f"PyRef holders self-test: {len(SAMPLES)} samples as expected")
    return 1 if wrong else 0


def main():
    codes = read_tree()
    bad = findings(codes)
    if bad:
        print("\n".join(bad))
        return 1
    names = sorted(h for h in holders(codes) if h != "PyRef")
    print(f"PyRef holders: no standard container or wrapper holds a PyRef or a type that holds one ({', '.join(names)})")
    return 0


if __name__ == "__main__":
    sys.exit(self_test() if sys.argv[1:] == ["--self-test"] else main())

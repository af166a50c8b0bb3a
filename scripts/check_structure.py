#!/usr/bin/env python3
"""Checks the tree's structure; exits 1 with one line per finding.

- A component (a folder under src/) includes only its own headers and the
  public headers of components below it in the build order; no file outside a
  component includes that component's internal/ headers.
- The job shell (worker registration, lease and its watch, retry back-off,
  stop hand-back, job metrics) is the flow framework's: no product file
  outside src/flow (and the engine client it is built on, src/zeebe) opens a
  job worker or handles leases, back-offs or hand-backs itself.
- Every folder under src/ is built: it has a CMakeLists.txt and is listed in
  the top-level component list, and no CMakeLists.txt skips work silently
  behind if(EXISTS ...) or if(TARGET ...).
- The service reads its environment in one place: no file under src/ other
  than the settings reader (and the tests) calls getenv or secure_getenv.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"(src/([a-z_]+)/[^"]+)"', re.M)
GETENV = re.compile(r"\b(?:secure_getenv|getenv)\s*\(")
ENV_READER = "src/config/environment.cpp"


def component_order():
    top = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"foreach\(component IN ITEMS ([^)]*)\)", top)
    if not match:
        sys.exit("CMakeLists.txt: no component list (foreach(component IN ITEMS ...))")
    return match.group(1).split()


def check_includes(order, problems):
    rank = {name: i for i, name in enumerate(order)}
    for path in sorted(ROOT.glob("src/**/*")) + sorted(ROOT.glob("tests/**/*")) + sorted(ROOT.glob("fuzz/**/*")):
        if path.suffix not in (".h", ".cpp", ".cc") or "node_modules" in path.parts:
            continue
        rel = path.relative_to(ROOT)
        own = rel.parts[1] if rel.parts[0] == "src" else None
        for line_no, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header, target = m.group(1), m.group(2)
            where = f"{rel}:{line_no}"
            if target not in rank:
                problems.append(f"{where}: includes {header}, which belongs to no listed component")
            elif "/internal/" in header and target != own:
                problems.append(f"{where}: includes {header}, a private header of {target}")
            elif own is not None and own in rank and rank[target] > rank[own]:
                problems.append(f"{where}: {own} includes {header} from {target}, a higher layer")


# What only the job shell does, and where it may be done.
SHELL_MACHINERY = re.compile(
    r"\b(NewJobWorker|JobWorkerConfig|RetryBackoff|kWorkerStoppedMessage|LeaseWatch|CountingJobClient|"
    r"FailurePolicy|LeaseOf)\b")
SHELL_HOMES = ("flow", "zeebe")


def check_job_shell(problems):
    for path in sorted(ROOT.glob("src/**/*")):
        if path.suffix not in (".h", ".cpp") or path.stem.endswith(("_test", "_bench")):
            continue
        rel = path.relative_to(ROOT)
        if rel.parts[1] in SHELL_HOMES:
            continue
        for line_no, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            code = line.split("//", 1)[0]
            m = SHELL_MACHINERY.search(code)
            if m:
                problems.append(f"{rel}:{line_no}: {m.group(1)} is the job shell's (src/flow); use flow::Worker")


def check_cmake(order, problems):
    for folder in sorted(p for p in (ROOT / "src").iterdir() if p.is_dir()):
        if not (folder / "CMakeLists.txt").exists():
            problems.append(f"src/{folder.name}: no CMakeLists.txt")
        if folder.name not in order:
            problems.append(f"src/{folder.name}: not in the top-level component list")
    for cmake in sorted(ROOT.glob("**/CMakeLists.txt")):
        if "node_modules" in cmake.parts or cmake.parts[len(ROOT.parts)].startswith("build"):
            continue
        for line_no, line in enumerate(cmake.read_text().splitlines(), 1):
            if re.search(r"\bif\s*\(\s*(NOT\s+)?TARGET\b", line) or re.search(r"\bif\s*\(.*EXISTS.*CMakeLists", line):
                problems.append(f"{cmake.relative_to(ROOT)}:{line_no}: a guard that can skip a part silently")


def is_test(path):
    return path.stem.endswith(("_test", "_bench")) or path.parent.name == "fuzz"


def check_getenv(problems):
    for path in sorted(ROOT.glob("src/**/*")):
        if path.suffix not in (".h", ".cpp", ".cc") or "node_modules" in path.parts or is_test(path):
            continue
        rel = path.relative_to(ROOT)
        if rel.as_posix() == ENV_READER:
            continue
        for line_no, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            code = line.split("//", 1)[0]
            if GETENV.search(code):
                problems.append(
                    f"{rel}:{line_no}: reads the environment; declare the variable in {ENV_READER} "
                    "and take it from config::Env()")


def main():
    order = component_order()
    problems = []
    check_includes(order, problems)
    check_job_shell(problems)
    check_cmake(order, problems)
    check_getenv(problems)
    for problem in problems:
        print(problem)
    if problems:
        print(f"structure: {len(problems)} problem(s)")
        return 1
    print("structure: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""fs_search beside ripgrep, both in the same run on warm caches.

One long-lived bridge process answers every search, so its figures are the
command's own round trip (reply encoding included). rg runs with the flags that
give it our semantics, writing into a pipe that this script reads (never into
/dev/null, which lets grep-like tools stop early). Each measurement is a warm-up
and then the median of RUNS, ours and rg taking turns so that both see the same
load. Further bridges (another build, say main's) take their turns in the same
rounds, each with its own rows, for A/B figures from one run."""
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 5
EXPRESSION_RUNS = 7
LIMIT = 500
SKIPPED = [".git", "venv", "dist", ".venv", ".next", "build", "target", ".DS_Store", "__pycache__", "node_modules"]
SIZE_LIMIT = 2_097_152


class Bridge:
    def __init__(self, program):
        self.child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 0

    def search(self, root, query, case, regex):
        self.next_id += 1
        args = {"root": root, "query": query, "options": {"case": case, "regex": regex}}
        self.child.stdin.write(json.dumps({"id": self.next_id, "cmd": "fs_search", "args": args}) + "\n")
        self.child.stdin.flush()
        while True:
            line = json.loads(self.child.stdout.readline())
            if line.get("id") == self.next_id:
                if "err" in line:
                    raise RuntimeError(line["err"])
                return len(line["ok"])

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def rg_command(root, query, case, regex, extra=()):
    command = ["rg", "--no-config", "-n", "--no-ignore", "--hidden", "--max-filesize", "2M", "-E", "none"]
    for name in SKIPPED:
        command += ["-g", f"!{name}/"]
    command.append("-s" if case else "-i")
    command.append("--crlf" if regex else "-F")
    return command + list(extra) + ["-e", query, root]


def rg_lines(root, query, case, regex, limited):
    """Matching lines rg wrote into our pipe (through head -n 500 when limited)."""
    rg = subprocess.Popen(rg_command(root, query, case, regex), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if limited:
        head = subprocess.Popen(["head", "-n", str(LIMIT)], stdin=rg.stdout, stdout=subprocess.PIPE)
        rg.stdout.close()
        out = head.stdout.read()
        head.wait()
    else:
        out = rg.stdout.read()
    rg.wait()
    return out.count(b"\n")


def rg_files_searched(root, query, case, regex):
    out = subprocess.run(rg_command(root, query, case, regex, ["--stats"]), capture_output=True).stdout
    found = re.search(rb"(\d+) files searched", out)
    return int(found.group(1)) if found else 0


def our_files_searched(root):
    """Files the walk reads by its rules (no links, skipped folders, at most 2 MiB),
    and how many of them are text (no NUL in the first 8 KiB) and so searched."""
    read = text = 0
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED and not os.path.islink(os.path.join(folder, d))]
        for name in files:
            path = os.path.join(folder, name)
            try:
                if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) > SIZE_LIMIT:
                    continue
                with open(path, "rb") as f:
                    read += 1
                    if b"\0" not in f.read(8192):
                        text += 1
            except OSError:
                pass
    return read, text


def timed(run):
    start = time.perf_counter()
    result = run()
    return (time.perf_counter() - start) * 1000, result


def compare(runs, rounds=RUNS):
    """Medians (ms) and last hit counts of each run after one warm-up each, taking turns."""
    for run in runs:
        run()
    times = [[] for _ in runs]
    hits = [0] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            ms, hits[i] = timed(run)
            times[i].append(ms)
    return [statistics.median(t) for t in times], hits


def make_tree(root):
    """Source-like files with LF and CRLF ends, binaries, files over 2 MiB,
    skipped folders holding matches, and a link loop."""
    for i in range(6000):
        folder = os.path.join(root, f"pkg{i % 40}", f"mod{i % 13}")
        os.makedirs(folder, exist_ok=True)
        end = "\r\n" if i % 4 == 0 else "\n"
        lines = [f"// file {i}: the quick brown fox, line {n}" for n in range(60)]
        if i % 500 == 0:
            lines.append("raretoken rare_case_token here")
        with open(os.path.join(folder, f"f{i}.c"), "w", newline="") as out:
            out.write(end.join(lines) + end)
    for i in range(300):
        with open(os.path.join(root, f"pkg{i % 40}", f"blob{i}.bin"), "wb") as out:
            out.write(b"\x7fELF\0\0" + os.urandom(20_000))
    for i in range(10):
        with open(os.path.join(root, f"pkg{i}", f"huge{i}.log"), "w") as out:
            out.write("the raretoken in a big log\n" * 90_000)
    for name in ["node_modules/dep", "build/out", ".git/objects", "target/debug"]:
        os.makedirs(os.path.join(root, name), exist_ok=True)
        for i in range(200):
            with open(os.path.join(root, name, f"x{i}.js"), "w") as out:
                out.write("the raretoken rare_skip_token\n" * 20)
    os.symlink(root, os.path.join(root, "pkg0", "loop"))


QUERIES = {
    # name: (query, case-sensitive, regular expression, rides the 500 limit)
    "no match (full walk)": ("qzxv_no_such_text", False, False, False),
    "rare literal": (None, False, False, False),
    "rare regex with \\w": (None, True, True, False),
    "frequent word, 500 limit": ("the", False, False, True),
}
RARE = {
    "/usr/share": ("SIGXCPU", r"pthread_\w+_timedlock"),
    "/usr/include": ("SIGXCPU", r"pthread_\w+_timedlock"),
    "generated": ("raretoken", r"rare_\w+_token"),
}


EXPRESSION_TREES = ["/usr/include", "/usr/lib/python3.11"]
EXPRESSIONS = [
    # (query, case-sensitive, regular expression); literals are the controls
    ("TODO|FIXME", False, True),
    (r"static int \w+\(struct", True, True),
    (r"^#define [A-Z_]+_H$", True, True),
    (r"\w+_t \*\w+\(void\)", True, True),
    (r"def \w+\(self\):$", True, True),
    (r"[0-9a-f]{8}-[0-9a-f]{4}", False, True),
    ("EXPORT_SYMBOL", True, False),
    ("sigxcpu", False, False),
]


def geometric_mean(ratios):
    return math.exp(sum(math.log(r) for r in ratios) / len(ratios)) if ratios else float("nan")


def expressions_table(bridges, names):
    """The regular-expression cases beside the literal controls, each ratio to rg and
    the geometric means; hits over the limit are matched against rg | head -n 500."""
    load = os.getloadavg()
    print(f"\nregular expressions: median of {EXPRESSION_RUNS} interleaved rounds after a warm-up, milliseconds;"
          f" load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"{'tree':<20}{'query':<36}{'':<8}{'hits ours/rg':>14}{'ours ms':>10}{'rg ms':>10}{'ratio':>8}  target")
    ratios = {name: {"expression": [], "literal": []} for name in names}
    for root in EXPRESSION_TREES:
        if not os.path.isdir(root):
            continue
        for query, case, regex in EXPRESSIONS:
            limited = rg_lines(root, query, case, regex, False) > LIMIT
            runs = [lambda b=b: b.search(root, query, case, regex) for b in bridges]
            runs.append(lambda: rg_lines(root, query, case, regex, limited))
            ms, hits = compare(runs, EXPRESSION_RUNS)
            shown = ("" if regex else "literal ") + query + ("" if case else ", no case")
            for name, our_ms, ours in zip(names, ms, hits):
                ratio = our_ms / ms[-1]
                ratios[name]["expression" if regex else "literal"].append(ratio)
                verdict = ("<= 1.0  " + ("met" if ratio <= 1.0 else "MISSED")) if regex else ""
                print(f"{root:<20}{shown:<36}{name:<8}{f'{ours}/{hits[-1]}':>14}{our_ms:>10.1f}"
                      f"{ms[-1]:>10.1f}{ratio:>8.2f}  {verdict}")
    for name in names:
        print(f"geometric mean of the ratios, {name}: expressions {geometric_mean(ratios[name]['expression']):.2f},"
              f" literals {geometric_mean(ratios[name]['literal']):.2f}")
    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


def trees_table(bridges, names, generated):
    trees = [("/usr/share", "/usr/share"), ("/usr/include", "/usr/include"), ("generated", generated)]
    print(f"\n{'tree':<14}{'query':<28}{'':<8}{'hits ours/rg':>14}{'ours ms':>10}{'rg ms':>10}{'ratio':>8}  target")
    for label, root in trees:
        if not os.path.isdir(root):
            continue
        for query_name, (query, case, regex, limited) in QUERIES.items():
            if query is None:
                query = RARE[label][1 if regex else 0]
            runs = [lambda b=b: b.search(root, query, case, regex) for b in bridges]
            runs.append(lambda: rg_lines(root, query, case, regex, limited))
            ms, hits = compare(runs)
            for name, our_ms, ours in zip(names, ms, hits):
                ratio = our_ms / ms[-1]
                verdict = "" if limited else "<= 1.0  " + ("met" if ratio <= 1.0 else "MISSED")
                print(f"{label:<14}{query_name:<28}{name:<8}{f'{ours}/{hits[-1]}':>14}{our_ms:>10.0f}"
                      f"{ms[-1]:>10.0f}{ratio:>8.2f}  {verdict}")
        read, text = our_files_searched(root)
        print(f"{'':<14}files read: ours {read}, rg {rg_files_searched(root, 'qzxv_no_such_text', False, False)}"
              f" (rg's \"files searched\"); of them text, searched to the end by ours: {text}")


def main():
    programs = sys.argv[1:]
    parts = os.environ.get("BENCH_PARTS", "trees,expressions").split(",")
    bridges = [Bridge(program) for program in programs]
    names = ["ours"] + [f"ours {i + 1}" for i in range(len(programs) - 1)]
    work = tempfile.mkdtemp(prefix="lumra-search-bench-")
    try:
        print(f"median of {RUNS} runs after a warm-up, milliseconds; ours = fs_search through the bridge")
        for name, program in zip(names, programs):
            print(f"  {name}: {program}")
        if "trees" in parts:
            generated = os.path.join(work, "tree")
            make_tree(generated)
            trees_table(bridges, names, generated)
        if "expressions" in parts:
            expressions_table(bridges, names)
        print("\nrg | head -n 500 is neither ordered nor complete; ours gives the first 500 lines in walk order.")
        print("Both read every file of at most 2 MiB; rg quits a file at its first NUL, ours skips a file")
        print("with a NUL in its first 8 KiB and searches the rest of the files whole.")
    finally:
        for bridge in bridges:
            bridge.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

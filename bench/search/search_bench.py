"""fs_search beside ripgrep, both in the same run on warm caches.

One long-lived bridge process answers every search, so its figures are the
command's own round trip (reply encoding included). rg runs with the flags that
give it our semantics, writing into a pipe that this script reads (never into
/dev/null, which lets grep-like tools stop early), at its own default thread
count. Each measurement is a warm-up and then the median of RUNS, ours and rg
taking turns so that both see the same load. Further bridges (another build, say
main's) take their turns in the same rounds, each with its own rows, for A/B
figures from one run. The last part times app_info and a pool command while a
search of /usr runs, beside the same without one."""
import json
import math
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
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

    def memory_kb(self, field):
        for line in open(f"/proc/{self.child.pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return 0

    def peak_memory(self, run):
        """The process's resident memory before `run` and its peak during it, in MB."""
        with open(f"/proc/{self.child.pid}/clear_refs", "w") as clear:
            clear.write("5")  # the peak starts again from what is resident now
        before = self.memory_kb("VmRSS")
        run()
        return before / 1024, self.memory_kb("VmHWM") / 1024


class AsyncBridge:
    """A bridge whose replies a reader thread hands to whoever waits for them, so
    that commands can be timed while a long one runs."""

    def __init__(self, program):
        self.child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 0
        self.lock = threading.Lock()
        self.waiting = {}
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.child.stdout:
            reply = json.loads(line)
            with self.lock:
                box = self.waiting.pop(reply.get("id"), None)
            if box is not None:
                box.put(reply)

    def send(self, cmd, args):
        """The queue the reply will arrive in."""
        box = queue.Queue(maxsize=1)
        with self.lock:
            self.next_id += 1
            self.waiting[self.next_id] = box
            self.child.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
            self.child.stdin.flush()
        return box

    def call(self, cmd, args):
        reply = self.send(cmd, args).get()
        if "err" in reply:
            raise RuntimeError(reply["err"])
        return reply["ok"]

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


# A tree of thousands of small source files: the page libraries scripts/setup.sh
# installs (the walk skips their nested dist, build and node_modules folders).
SMALL_FILES_TREE = os.environ.get("BENCH_SMALL_TREE", os.path.abspath("node_modules"))
EXPRESSION_TREES = ["/usr/include", "/usr/lib/python3.11", SMALL_FILES_TREE]
EXPRESSIONS = [
    # (query, case-sensitive, regular expression, its peak memory shown); literals are the controls
    ("TODO|FIXME", False, True, False),
    (r"static int \w+\(struct", True, True, False),
    (r"^#define [A-Z_]+_H$", True, True, False),
    (r"\w+_t \*\w+\(void\)", True, True, False),
    (r"def \w+\(self\):$", True, True, False),
    (r"[0-9a-f]{8}-[0-9a-f]{4}", False, True, False),
    (r"\w{30,}", True, True, True),  # a counted repeat of Unicode \w: a large program
    (r"\p{Greek}+", True, True, False),  # a Unicode class without a literal part
    ("mutex|spinlock|semaphore|rwlock|barrier", True, True, False),  # an alternation of five words
    ("EXPORT_SYMBOL", True, False, False),
    ("sigxcpu", False, False, False),
    ("straße", False, False, False),  # without case: s and ß have cases beyond ASCII
    ("kelvin", False, False, False),  # k too (the Kelvin sign)
]
QUERY_TARGET = 1.3
MEAN_TARGET = 1.0


def geometric_mean(ratios):
    return math.exp(sum(math.log(r) for r in ratios) / len(ratios)) if ratios else float("nan")


def verdict(ratio, target):
    return f"<= {target}  " + ("met" if ratio <= target else "MISSED")


def expressions_table(bridges, names):
    """The regular expressions beside the literal controls on each tree, each ratio to
    rg and the geometric means per tree, expressions and literals apart; hits over
    the limit are matched against rg | head -n 500."""
    load = os.getloadavg()
    print(f"\nregular expressions and literals: median of {EXPRESSION_RUNS} interleaved rounds after a warm-up,"
          f" milliseconds; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"small source files: {SMALL_FILES_TREE}")
    print(f"{'tree':<24}{'query':<44}{'':<8}{'hits ours/rg':>14}{'ours ms':>10}{'rg ms':>10}{'ratio':>8}  target")
    for root in EXPRESSION_TREES:
        if not os.path.isdir(root):
            print(f"{root}: missing, left out")
            continue
        ratios = {name: {"expression": [], "literal": []} for name in names}
        shown_root = root if len(root) < 24 else "..." + root[-20:]
        for query, case, regex, show_memory in EXPRESSIONS:
            limited = rg_lines(root, query, case, regex, False) > LIMIT
            runs = [lambda b=b: b.search(root, query, case, regex) for b in bridges]
            runs.append(lambda: rg_lines(root, query, case, regex, limited))
            ms, hits = compare(runs, EXPRESSION_RUNS)
            shown = ("" if regex else "literal ") + query + ("" if case else ", no case")
            for name, our_ms, ours in zip(names, ms, hits):
                ratio = our_ms / ms[-1]
                ratios[name]["expression" if regex else "literal"].append(ratio)
                print(f"{shown_root:<24}{shown:<44}{name:<8}{f'{ours}/{hits[-1]}':>14}{our_ms:>10.1f}"
                      f"{ms[-1]:>10.1f}{ratio:>8.2f}  {verdict(ratio, QUERY_TARGET)}")
            if show_memory:
                for name, bridge in zip(names, bridges):
                    before, peak = bridge.peak_memory(lambda: bridge.search(root, query, case, regex))
                    print(f"{'':<24}{'  peak resident memory of the search':<44}{name:<8}"
                          f"{peak:>10.0f} MB ({before:.0f} MB before it)")
        for name in names:
            for kind in ("expression", "literal"):
                mean = geometric_mean(ratios[name][kind])
                print(f"{shown_root:<24}{'geometric mean, ' + kind + 's':<44}{name:<8}{'':>34}{mean:>8.2f}"
                      f"  {verdict(mean, MEAN_TARGET)}")
    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def round_trips(bridge, commands, until, least):
    """Round trips (ms) of each command in turn, one at a time, until `until()` and at least `least` of each."""
    times = {name: [] for name, _, _ in commands}
    while not until() or min(len(t) for t in times.values()) < least:
        for name, cmd, args in commands:
            start = time.perf_counter()
            bridge.call(cmd, args)
            times[name].append((time.perf_counter() - start) * 1000)
    return times


def latency_table(program, small_folder):
    """app_info (answered on the main loop) and fs_list (a pool command) while a search of
    /usr runs, beside the same with nothing else running: what a search leaves the window."""
    bridge = AsyncBridge(program)
    commands = [("app_info", "app_info", {}), ("fs_list (pool)", "fs_list", {"path": small_folder})]
    search = {"root": "/usr", "query": "qzxv_no_such_text", "options": {"case": False, "regex": False}}
    try:
        for _, cmd, args in commands:
            bridge.call(cmd, args)  # the first app_info waits for the login shell
        bridge.call("fs_search", search)
        searches = 5
        started = time.perf_counter()
        during = {name: [] for name, _, _ in commands}
        for _ in range(searches):
            running = bridge.send("fs_search", search)
            for name, values in round_trips(bridge, commands, lambda: not running.empty(), 1).items():
                during[name] += values
            running.get()
        search_ms = (time.perf_counter() - started) * 1000 / searches
        idle = round_trips(bridge, commands, lambda: True, min(len(v) for v in during.values()))
        load = os.getloadavg()
        print(f"\ncommands while fs_search walks /usr ({search_ms:.0f} ms a search, {searches} searches),"
              f" beside the same with nothing else running; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        print(f"{'command':<20}{'':<16}{'round trips':>12}{'p50 ms':>10}{'p99 ms':>10}{'max ms':>10}")
        for name, _, _ in commands:
            for label, values in (("during a search", during[name]), ("alone", idle[name])):
                print(f"{name:<20}{label:<16}{len(values):>12}{percentile(values, 0.5):>10.2f}"
                      f"{percentile(values, 0.99):>10.2f}{max(values):>10.2f}")
    finally:
        bridge.close()


def rg_threads():
    """The most threads rg ran at once for a search of /usr, its main thread included."""
    rg = subprocess.Popen(rg_command("/usr", "qzxv_no_such_text", False, False), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    most = 0
    while rg.poll() is None:
        try:
            with open(f"/proc/{rg.pid}/status") as status:
                for line in status:
                    if line.startswith("Threads:"):
                        most = max(most, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    return most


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
    parts = os.environ.get("BENCH_PARTS", "trees,expressions,latency").split(",")
    bridges = [Bridge(program) for program in programs]
    names = ["ours"] + [f"ours {i + 1}" for i in range(len(programs) - 1)]
    work = tempfile.mkdtemp(prefix="lumra-search-bench-")
    try:
        load = os.getloadavg()
        print(f"median of {RUNS} runs after a warm-up, milliseconds; ours = fs_search through the bridge")
        print(f"cores (nproc, this process's affinity): {len(os.sched_getaffinity(0))};"
              f" rg's threads at its default, seen searching /usr: {rg_threads()} (its main thread included);"
              f" load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        for name, program in zip(names, programs):
            print(f"  {name}: {program}")
        if "trees" in parts:
            generated = os.path.join(work, "tree")
            make_tree(generated)
            trees_table(bridges, names, generated)
        if "expressions" in parts:
            expressions_table(bridges, names)
        if "latency" in parts:
            latency_table(programs[0], work)
        print("\nrg | head -n 500 is neither ordered nor complete; ours gives the first 500 lines in walk order.")
        print("Both read every file of at most 2 MiB; rg quits a file at its first NUL, ours skips a file")
        print("with a NUL in its first 8 KiB and searches the rest of the files whole.")
    finally:
        for bridge in bridges:
            bridge.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""fs_walk beside git ls-files and find on trees of 1k, 10k and 60k files, and
the set-up of fs_watch: how long it holds the main thread (its reply, and an
app_info sent right after it) and how long until the watch is built (the
watch's first batch, which says that anything may have changed meanwhile).

One long-lived bridge process answers every request, so the figures are the
command's own round trip (git's run, the conversion, the reply's encoding and
its transfer), not process start-up; the reply line is read whole but not
decoded. Peers write into a pipe that this script reads, as git writes into
fs_walk's. Runs alternate which of the pair goes first; the ratio is the median
of the per-run ratios."""
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LIMIT = 30_000  # what fs_walk passes as the list's limit
SIZES = (1_000, 10_000, 60_000)
PER_FOLDER = 50
RUNS = int(os.environ.get("BENCH_RUNS", "15"))
WATCH_RUNS = 5
WIDE_FOLDERS, WIDE_PER = 50_000, 200
CHAIN_DEPTH = 60_000
SETUP_BATCH = None  # whether fs_watch sends a batch once its watches are set up; None: not known yet
# fs_walk runs git with the file-system monitor off: so does the peer.
GIT_LS = ["git", "-c", "core.fsmonitor=false", "ls-files", "--cached", "--others", "--exclude-standard", "-z"]


def make_tree(root, files):
    """`files` small files, PER_FOLDER to a folder, two folder levels deep."""
    for i in range(files):
        folder = os.path.join(root, f"d{i // (PER_FOLDER * 20)}", f"e{i // PER_FOLDER}")
        if i % PER_FOLDER == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}.txt"), "w") as out:
            out.write(f"file {i}\n")


def make_wide(root, folders):
    for i in range(folders):
        os.makedirs(os.path.join(root, f"w{i // WIDE_PER}", f"x{i}"))


def make_chain(root, depth):
    """`depth` folders each inside the last, beyond any path length: made name by name."""
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def watch_setup(bridge, root, label):
    """fs_watch of `root` WATCH_RUNS times: its reply, an app_info sent right after, its first batch. A
    build whose first fs_watch gives no batch within 30 s sets its watches up inside the reply: no more
    waiting for one then."""
    global SETUP_BATCH
    replies, infos, builds = [], [], []
    for _ in range(WATCH_RUNS):
        start = time.perf_counter()
        watch = bridge.send("fs_watch", {"root": root})
        info_sent = time.perf_counter()
        info = bridge.send("app_info", None)
        bridge.reply("fs_watch", watch)
        replies.append((time.perf_counter() - start) * 1000)
        bridge.reply("app_info", info)
        infos.append((time.perf_counter() - info_sent) * 1000)
        if SETUP_BATCH is False:
            continue
        first = bridge.event(lambda e: e["event"] == "fs:changed" and e["payload"]["root"] == root
                             and e["payload"]["overflow"], timeout=30)
        SETUP_BATCH = first is not None
        if first is not None:
            builds.append((time.perf_counter() - start) * 1000)
    built = f"{statistics.median(builds):9.1f}" if builds else "none (set up inside the reply)"
    print(f"{label:<32} reply {statistics.median(replies):9.1f}   app_info {statistics.median(infos):9.1f}   "
          f"first batch {built}")


def make_repo(root, files, home):
    make_tree(root, files)
    env = dict(os.environ, HOME=home, GIT_CONFIG_NOSYSTEM="1")
    git = ["git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "init.defaultBranch=main"]
    subprocess.run(git + ["init", "-q"], cwd=root, check=True, env=env)
    subprocess.run(git + ["add", "-A"], cwd=root, check=True, env=env)
    subprocess.run(git + ["commit", "-q", "-m", "tree"], cwd=root, check=True, env=env)
    # Some untracked files too, as in a working project.
    for i in range(200):
        with open(os.path.join(root, f"untracked{i}.txt"), "w") as out:
            out.write("new\n")


class Bridge:
    def __init__(self, program):
        self.child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0
        self.pending = b""
        self.events = []  # event lines read while waiting for replies

    def line(self, timeout=None):
        """The next output line, or None once `timeout` seconds passed without one."""
        out = self.child.stdout.fileno()
        while b"\n" not in self.pending:
            if timeout is not None and not select.select([out], [], [], timeout)[0]:
                return None
            chunk = os.read(out, 1 << 20)
            if not chunk:
                raise RuntimeError("the bridge ended")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line + b"\n"

    def send(self, cmd, args):
        self.next_id += 1
        self.child.stdin.write((json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n").encode())
        self.child.stdin.flush()
        return self.next_id

    def reply(self, cmd, id):
        head = b'{"id":%d,' % id
        while True:
            line = self.line()
            if line.startswith(head):
                if not line.startswith(head + b'"ok":'):
                    raise RuntimeError(f"{cmd}: {line.decode(errors='replace')}")
                return line
            if line.startswith(b'{"event"'):
                self.events.append(line)

    def raw(self, cmd, args):
        """The reply line as bytes, undecoded."""
        return self.reply(cmd, self.send(cmd, args))

    def event(self, wanted, timeout):
        """The first event line (kept or new) for which `wanted` holds, or None after `timeout` seconds of silence."""
        while True:
            for at, line in enumerate(self.events):
                if wanted(json.loads(line)):
                    del self.events[: at + 1]
                    return line
            self.events.clear()
            line = self.line(timeout)
            if line is None:
                return None
            if line.startswith(b'{"event"'):
                self.events.append(line)

    def call(self, cmd, args):
        return json.loads(self.raw(cmd, args))["ok"]

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def elapsed_ms(run):
    start = time.perf_counter()
    run()
    return (time.perf_counter() - start) * 1000


def paired(ours, peer):
    """Medians of both and of the per-run ratios, alternating which goes first."""
    ours(), peer()  # warm the caches (and the bridge's search path)
    a, b, ratios = [], [], []
    for i in range(RUNS):
        if i % 2:
            y = elapsed_ms(peer)
            x = elapsed_ms(ours)
        else:
            x = elapsed_ms(ours)
            y = elapsed_ms(peer)
        a.append(x)
        b.append(y)
        ratios.append(x / y)
    return statistics.median(a), statistics.median(b), statistics.median(ratios)


def piped(argv, cwd=None):
    return lambda: subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)


def first_files(root, count):
    """find listing files only, cut at `count` as fs_walk's walk is."""
    return piped(["sh", "-c", 'find "$1" -type f | head -n "$2"', "sh", root, str(count)])


def count_lines(run):
    return run().stdout.count(b"\n")


def main():
    bridge = Bridge(sys.argv[1])
    work = tempfile.mkdtemp(prefix="lumra-walk-bench-")
    rows = []
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        for files in SIZES:
            repo = os.path.join(work, f"tree{files}")
            make_repo(repo, files, home)
            label = f"{files // 1000}k"

            listed = len(bridge.call("fs_walk", {"root": repo}))
            peer = piped(GIT_LS, cwd=repo)
            peer_listed = peer().stdout.count(b"\0")
            ours_ms, peer_ms, ratio = paired(lambda: bridge.raw("fs_walk", {"root": repo}), peer)
            note = f"git lists all {peer_listed}, fs_walk keeps {listed}" if listed < peer_listed else ""
            rows.append((f"{label} git repository", "git ls-files", listed, peer_listed, peer_ms, ours_ms, ratio, 1.1, note))

            # The same tree without its repository is the plain tree.
            plain, hidden = repo, os.path.join(work, f"git{files}")
            os.rename(os.path.join(repo, ".git"), hidden)
            listed = len(bridge.call("fs_walk", {"root": plain}))
            peer = first_files(plain, LIMIT) if files > LIMIT else piped(["find", plain, "-type", "f"])
            peer_name = f"find | head -n {LIMIT}" if files > LIMIT else "find -type f"
            peer_listed = count_lines(peer)
            ours_ms, peer_ms, ratio = paired(lambda: bridge.raw("fs_walk", {"root": plain}), peer)
            per_entry = ratio * peer_listed / listed
            note = f"both stop at {LIMIT}" if files > LIMIT else ""
            rows.append((f"{label} plain tree", peer_name, listed, peer_listed, peer_ms, ours_ms, per_entry, 1.0, note))

            fd = shutil.which("fdfind") or shutil.which("fd")
            if fd:
                peer = piped([fd, "-u", "-t", "f", ".", plain])
                peer_listed = count_lines(peer)
                ours_ms, peer_ms, ratio = paired(lambda: bridge.raw("fs_walk", {"root": plain}), peer)
                note = f"fd lists all {peer_listed}, in parallel" if files > LIMIT else "in parallel"
                rows.append((f"{label} plain tree", "fd -u -t f", listed, peer_listed, peer_ms, ours_ms,
                             ratio * peer_listed / listed, None, note))
            if files != SIZES[-1]:
                shutil.rmtree(repo)
                shutil.rmtree(hidden)

        print(f"medians of {RUNS} runs in pairs, milliseconds; ratio = fs_walk / peer per entry listed, "
              f"the median of the per-pair ratios; fs_walk's list stops at {LIMIT}; "
              f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores\n")
        print(f"{'tree':<18}{'peer':<22}{'ours':>7}{'peer':>7}{'peer ms':>9}{'fs_walk ms':>12}{'ratio':>7}  target")
        for tree, peer, ours_n, peer_n, peer_ms, ours_ms, ratio, target, note in rows:
            verdict = "" if target is None else f"<= {target} " + ("met" if ratio <= target else "MISSED")
            print(f"{tree:<18}{peer:<22}{ours_n:>7}{peer_n:>7}{peer_ms:>9.1f}{ours_ms:>12.1f}{ratio:>7.2f}  "
                  f"{verdict:<14}{note}")

        print(f"\nfs_watch, medians of {WATCH_RUNS}, milliseconds: the reply, an app_info sent right after it "
              f"(from its own send), and the watch's first batch, its set-up done (from the fs_watch sent; the batch "
              f"itself comes about 400 ms after the set-up, by the batching's quiet time)")
        folders = sum(1 for _, dirs, _ in os.walk(plain) for _ in dirs) + 1
        watch_setup(bridge, plain, f"{SIZES[-1] // 1000}k plain tree ({folders} folders)")
        wide = os.path.join(work, "wide")
        make_wide(wide, WIDE_FOLDERS)
        watch_setup(bridge, wide, f"wide tree ({WIDE_FOLDERS + WIDE_FOLDERS // WIDE_PER + 1} folders)")
        chain = os.path.join(work, "chain")
        make_chain(chain, CHAIN_DEPTH)
        watch_setup(bridge, chain, f"{CHAIN_DEPTH}-deep chain")
    finally:
        bridge.close()
        # rm copes with any depth; shutil.rmtree recurses.
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()

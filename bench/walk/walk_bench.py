"""fs_walk and fs_watch timings beside git ls-files, fd -u and find.

One long-lived bridge process answers every request, so the figures are the
commands' own round trips (reply encoding included), not process start-up."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILES = 25_000
PER_FOLDER = 50
RUNS = 15


def make_tree(root):
    """FILES small files, PER_FOLDER to a folder, two folder levels deep."""
    for i in range(FILES):
        folder = os.path.join(root, f"d{i // (PER_FOLDER * 20)}", f"e{i // PER_FOLDER}")
        if i % PER_FOLDER == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}.txt"), "w") as out:
            out.write(f"file {i}\n")


def make_repo(root, home):
    make_tree(root)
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
        self.child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 0

    def call(self, cmd, args):
        self.next_id += 1
        self.child.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.child.stdin.flush()
        while True:
            line = json.loads(self.child.stdout.readline())
            if line.get("id") == self.next_id:
                if "err" in line:
                    raise RuntimeError(f"{cmd}: {line['err']}")
                return line["ok"]

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def median_ms(run):
    run()  # warm the caches (and the bridge's search path)
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def program(*candidates):
    for name in candidates:
        if shutil.which(name):
            return name
    return None


def main():
    bridge = Bridge(sys.argv[1])
    work = tempfile.mkdtemp(prefix="lumra-walk-bench-")
    try:
        repo, plain, home = (os.path.join(work, n) for n in ("repo", "plain", "home"))
        os.makedirs(home)
        make_repo(repo, home)
        make_tree(plain)
        quiet = dict(stdout=subprocess.DEVNULL, check=True)
        rows = []

        walked = bridge.call("fs_walk", {"root": repo})
        git_ms = median_ms(lambda: subprocess.run(
            ["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"], cwd=repo, **quiet))
        walk_git_ms = median_ms(lambda: bridge.call("fs_walk", {"root": repo}))
        rows.append((f"repository, {len(walked)} files", "git ls-files", git_ms, walk_git_ms, 1.1))

        walked = bridge.call("fs_walk", {"root": plain})
        walk_plain_ms = median_ms(lambda: bridge.call("fs_walk", {"root": plain}))
        fd = program("fd", "fdfind")
        if fd:
            fd_ms = median_ms(lambda: subprocess.run([fd, "-u", ".", plain], **quiet))
            rows.append((f"plain tree, {len(walked)} files", f"{fd} -u", fd_ms, walk_plain_ms, 1.0))
        find_ms = median_ms(lambda: subprocess.run(["find", plain], **quiet))
        rows.append((f"plain tree, {len(walked)} files", "find", find_ms, walk_plain_ms, None))

        print(f"median of {RUNS} runs, milliseconds\n")
        print(f"{'tree':<28}{'peer':<16}{'peer ms':>9}{'fs_walk ms':>12}{'ratio':>8}  target")
        for tree, peer, peer_ms, ours, target in rows:
            ratio = ours / peer_ms
            verdict = "" if target is None else (f"<= {target}  " + ("met" if ratio <= target else "MISSED"))
            print(f"{tree:<28}{peer:<16}{peer_ms:>9.1f}{ours:>12.1f}{ratio:>8.2f}  {verdict}")

        watch_ms = median_ms(lambda: bridge.call("fs_watch", {"root": plain}))
        folders = sum(1 for _, dirs, _ in os.walk(plain) for _ in dirs) + 1
        print(f"\nfs_watch set-up on the plain tree ({folders} folders): {watch_ms:.1f} ms")
    finally:
        bridge.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

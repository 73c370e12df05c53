"""git_status beside the git commands it runs, each alone, and plain git status.

The repository is made here: FILES tracked files in FOLDERS folders, MODIFIED of
them changed (a tenth of those staged), UNTRACKED new text files and a few
renames, packed as a clone would be. One long-lived bridge answers every
git_status, so the figure is the command's own round trip; further bridge programs
after the first (another build, say main's) are timed in the same rounds. Every git
child gets the environment the program gives its own (prompts and optional locks
off, C messages, no file-system monitor, no index refresh by a diff).
Runs are interleaved, after one warm-up each, and the medians compared."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The same JSON-lines client as the walk benchmark's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "walk"))
from walk_bench import Bridge  # noqa: E402

FILES = 60_000
FOLDERS = 600
MODIFIED = 2_000
UNTRACKED = 300
RENAMES = 5
RUNS = 11

READS = {
    "rev-parse --show-toplevel": ["rev-parse", "--show-toplevel"],
    "rev-parse --verify HEAD": ["rev-parse", "--verify", "HEAD"],
    "diff --cached --numstat": ["diff", "--cached", "--numstat", "-z", "-M"],
    "diff --numstat": ["diff", "--numstat", "-z", "-M"],
    "diff HEAD --numstat": ["diff", "HEAD", "--numstat", "-z", "-M"],
    "status --porcelain=v2": ["status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"],
}
PLAIN_STATUS = ["status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"]


def git_env(home):
    return dict(os.environ, HOME=home, GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0", GIT_OPTIONAL_LOCKS="0",
                LC_ALL="C", GIT_CONFIG_COUNT="2", GIT_CONFIG_KEY_0="core.fsmonitor", GIT_CONFIG_VALUE_0="false",
                GIT_CONFIG_KEY_1="diff.autoRefreshIndex", GIT_CONFIG_VALUE_1="false")


def make_repo(root, env):
    per_folder = FILES // FOLDERS
    for i in range(FILES):
        folder = os.path.join(root, f"d{i // per_folder // 30}", f"e{i // per_folder}")
        if i % per_folder == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}.txt"), "w") as out:
            out.write(f"file {i}\nline two\nline three\n")
    # No automatic gc: it would pack in the background while the reads are timed.
    git = ["git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "init.defaultBranch=main",
           "-c", "gc.auto=0"]
    run = lambda *args: subprocess.run(git + list(args), cwd=root, check=True, env=env, stdout=subprocess.DEVNULL)
    run("init", "-q")
    run("add", "-A")
    run("commit", "-q", "-m", "tree")
    step = FILES // MODIFIED
    changed = []
    for n, i in enumerate(range(0, FILES, step)):
        path = os.path.join(f"d{i // per_folder // 30}", f"e{i // per_folder}", f"f{i}.txt")
        with open(os.path.join(root, path), "a") as out:
            out.write("changed\n")
        if n % 10 == 0:
            changed.append(path)
    run("add", "--", *changed)
    for i in range(RENAMES):
        source = os.path.join(f"d{i // 30}", f"e{i}", f"f{i * per_folder + 1}.txt")
        run("mv", source, source + ".moved")
    for i in range(UNTRACKED):
        with open(os.path.join(root, f"d{i % 20}", f"new{i}.txt"), "w") as out:
            out.write("new\n" * (i % 7 + 1))
    run("gc", "-q")
    # As in a working copy used for a while: the index knows the files' stat data
    # (written a moment after the files, so no entry is racily clean).
    time.sleep(1.1)
    subprocess.run(["git", "update-index", "-q", "--refresh"], cwd=root, env=dict(env, GIT_OPTIONAL_LOCKS="1"),
                   stdout=subprocess.DEVNULL)


def timed(action):
    start = time.perf_counter()
    action()
    return (time.perf_counter() - start) * 1000


def main():
    bridge_programs = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="lumra-git-bench-")
    try:
        home = os.path.join(work, "home")
        root = os.path.join(work, "repo")
        os.makedirs(home)
        os.makedirs(root)
        env = git_env(home)
        started = time.perf_counter()
        make_repo(root, env)
        print(f"repository: {FILES} tracked files in {FOLDERS} folders, {MODIFIED} modified, "
              f"{UNTRACKED} untracked, {RENAMES} renames (made in {time.perf_counter() - started:.1f} s)")
        os.environ.update(HOME=home, GIT_CONFIG_NOSYSTEM="1")  # for the bridge's git children
        bridges = {f"git_status ({program})": Bridge(os.path.abspath(program)) for program in bridge_programs}
        replies = [bridge.raw("git_status", {"repo": root}).split(b",", 1)[1] for bridge in bridges.values()]
        print(f"git_status: {len(json.loads(b'{' + replies[0])['ok']['entries'])} entries")
        if any(reply != replies[0] for reply in replies):
            print("the bridges' replies differ")

        def git(args):
            subprocess.run(["git"] + args, cwd=root, env=env, check=True, stdout=subprocess.DEVNULL)

        actions = {name: lambda bridge=bridge: bridge.call("git_status", {"repo": root}) for name, bridge in bridges.items()}
        for name, args in READS.items():
            actions[name] = lambda args=args: git(args)
        actions["plain git status"] = lambda: git(PLAIN_STATUS)

        def reads_at_once():
            # What git_status cannot go below: the repository test, then the other reads together.
            git(READS["rev-parse --show-toplevel"])
            children = [subprocess.Popen(["git"] + args, cwd=root, env=env, stdout=subprocess.DEVNULL)
                        for name, args in READS.items() if name != "rev-parse --show-toplevel"]
            for child in children:
                child.wait()

        actions["its reads at once, no bridge"] = reads_at_once
        for action in actions.values():
            action()  # warm the cache
        times = {name: [] for name in actions}
        for _ in range(RUNS):
            for name, action in actions.items():
                times[name].append(timed(action))
        for bridge in bridges.values():
            bridge.close()

        medians = {name: statistics.median(values) for name, values in times.items()}
        width = max(map(len, medians))
        for name, value in medians.items():
            print(f"  {name:<{width}} {value:8.1f} ms")
        slowest = max(READS, key=lambda name: medians[name])
        floor = medians["its reads at once, no bridge"] / medians[slowest]
        print(f"its reads at once, no bridge / slowest read alone: {floor:.2f} "
              "(git's own time for the same reads together)")
        for name in bridges:
            ours = medians[name]
            print(f"{name}:")
            print(f"  / slowest read alone ({slowest}): {ours / medians[slowest]:.2f} (target at most 1.25)")
            print(f"  / plain git status: {ours / medians['plain git status']:.2f}")
            print(f"  / its reads at once: {ours / medians['its reads at once, no bridge']:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

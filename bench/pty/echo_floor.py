# The bare pseudo-terminal round trip: one byte written to the master of a terminal
# running cat, until its echo is read back; prints the median and 95th percentile in ms.
import os, select, statistics, subprocess, sys, time

count = int(sys.argv[1]) if len(sys.argv) > 1 else 200
master, slave = os.openpty()
child = subprocess.Popen(["cat"], stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
os.close(slave)
times = []
for i in range(count):
    key = bytes([ord("a") + i % 26])
    start = time.perf_counter()
    os.write(master, key)
    got = b""
    while key not in got:
        select.select([master], [], [])
        got += os.read(master, 1024)
    times.append((time.perf_counter() - start) * 1000)
child.kill()
times.sort()
print(f"{statistics.median(times):.4f} {times[int(0.95 * (len(times) - 1))]:.4f}")

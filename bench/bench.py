#!/usr/bin/env python3
"""Side-by-side download benchmarks of kolv-fetch and aria2c against one loopback server.

Run by hand (never in CI):  bench/bench.py --build build-http [--runs 3] [--only 1,2,3,4,5]
Each scenario runs both programs in the same session, several times each, and prints medians
and the ratio kolv/aria2c (below 1 is better for kolv)."""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

MiB = 1024 * 1024
GiB = 1024 * MiB


def run_timed(cmd, kill_when=None, stop_after=None, stop_signal=signal.SIGINT):
    """Runs cmd; returns (wall seconds, cpu seconds, exit code). kill_when() is polled every 20 ms
    and, once true, SIGKILLs the process; stop_after sends stop_signal after that many seconds."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    killed = False
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid != 0:
            break
        if kill_when and not killed and kill_when():
            p.send_signal(signal.SIGKILL)
            killed = True
        if stop_after is not None and not killed and time.monotonic() - start >= stop_after:
            p.send_signal(stop_signal)
            killed = True
        time.sleep(0.02)
    wall = time.monotonic() - start
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


class Bench:
    def __init__(self, build, runs, work, fetch=None):
        self.fetch = fetch or os.path.join(build, "tests/tools/kolv-fetch")
        serve = os.path.join(build, "tests/tools/kolv-fault-serve")
        self.server = subprocess.Popen([serve], stdout=subprocess.PIPE, text=True)
        self.port = int(self.server.stdout.readline())
        self.runs = runs
        self.work = work

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def sent(self):
        with urllib.request.urlopen(self.url("/stats")) as r:
            return int(r.read())

    def delivered(self):
        """Bytes that crossed to the client's side (sent less the server's unacknowledged queue)."""
        try:
            with urllib.request.urlopen(self.url("/delivered")) as r:
                return int(r.read())
        except OSError:  # a server build without the route
            return self.sent()

    def fresh_dir(self):
        d = os.path.join(self.work, "out")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def kolv(self, path, n, out, limit=None):
        cmd = [self.fetch, self.url(path), "--dir", out, "--connections", str(n), "--name", "f.bin"]
        if limit:
            cmd += ["--limit", str(limit)]
        return cmd

    def aria(self, path, n, out, limit=None, resume=False):
        # aria2c allows at most 16 connections per server.
        k = min(n, 16)
        cmd = ["aria2c", "-q", "-x", str(k), "-s", str(k), "-k", "1M", "--min-split-size=1M",
               "--file-allocation=falloc", "--allow-overwrite=true", "--auto-file-renaming=false",
               "--summary-interval=0", "-d", out, "-o", "f.bin", self.url(path)]
        if resume:
            cmd.insert(1, "-c")
        if limit:
            cmd.insert(1, f"--max-download-limit={limit}")
        return cmd

    def median_of(self, make_cmd, **kw):
        walls, cpus = [], []
        for _ in range(self.runs):
            out = self.fresh_dir()
            wall, cpu, code = run_timed(make_cmd(out), **kw)
            if code != 0:
                print(f"    run failed with exit code {code}: {' '.join(make_cmd(out))}", file=sys.stderr)
            walls.append(wall)
            cpus.append(cpu)
        return statistics.median(walls), statistics.median(cpus)


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


def scenario1(b):
    print("(1) 1 GiB unthrottled: wall s, CPU s per GiB (median)")
    size = GiB
    for n in (1, 8, 16):
        kw, kc = b.median_of(lambda out: b.kolv("/big", n, out))
        aw, ac = b.median_of(lambda out: b.aria("/big", n, out))
        print(f"  {n:>2} conn  kolv {kw:6.2f} s {kc / (size / GiB):6.2f} cpu-s/GiB | aria2c {aw:6.2f} s "
              f"{ac / (size / GiB):6.2f} cpu-s/GiB | wall ratio {ratio(kw, aw)} cpu ratio {ratio(kc, ac)}")


def scenario2(b):
    print("(2) 64 MiB, every connection paced to 2 MiB/s: wall s against the ideal 32/N s")
    for n in (1, 4, 8, 16, 32, 64):
        ideal = 32 / n
        kw, _ = b.median_of(lambda out: b.kolv("/paced64", n, out))
        aw, _ = b.median_of(lambda out: b.aria("/paced64", n, out))
        note = " (aria2c capped at 16)" if n > 16 else ""
        print(f"  {n:>2} conn  ideal {ideal:6.2f} | kolv {kw:6.2f} (+{(kw - ideal) / ideal * 100:5.1f}%) | "
              f"aria2c {aw:6.2f}{note} | ratio {ratio(kw, aw)}")


def scenario3(b):
    print("(3) 64 MiB, every fourth connection 256 KiB/s, the others 8 MiB/s: wall s")
    for n in (4, 8, 16):
        kw, _ = b.median_of(lambda out: b.kolv("/mixed64", n, out))
        aw, _ = b.median_of(lambda out: b.aria("/mixed64", n, out))
        print(f"  {n:>2} conn  kolv {kw:6.2f} | aria2c {aw:6.2f} | ratio {ratio(kw, aw)}")


def scenario4(b):
    print("(4) 64 MiB paced (2 MiB/s per connection, 8 connections), SIGKILL at half, then resume: "
          "bytes fetched twice")
    size = 64 * MiB
    for name, first, again in (("kolv", lambda o: b.kolv("/paced64", 8, o), lambda o: b.kolv("/paced64", 8, o)),
                               ("aria2c", lambda o: b.aria("/paced64", 8, o), lambda o: b.aria("/paced64", 8, o, resume=True))):
        extra = []
        walls = []
        for _ in range(b.runs):
            out = b.fresh_dir()
            base = b.sent()
            run_timed(first(out), kill_when=lambda: b.sent() - base >= size // 2)
            w, _, code = run_timed(again(out))
            if code != 0:
                print(f"    resume failed with exit code {code}", file=sys.stderr)
            extra.append(b.sent() - base - size)
            walls.append(w)
        print(f"  {name:<6} refetched {statistics.median(extra) / MiB:7.2f} MiB (median), resume wall "
              f"{statistics.median(walls):.2f} s")


def written_bytes(pid):
    """Bytes the process has written so far (its file writes), from /proc/<pid>/io."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def scenario5(b):
    print("(5) limit 1 MiB/s for 30 s, per one-second window: bytes the client wrote to its file "
          "(/proc/<pid>/io) and bytes that crossed the wire (taken by the client's kernel)")
    limit = MiB
    for name, make in (("kolv", lambda o: b.kolv("/m64", 8, o, limit=limit)),
                       ("aria2c", lambda o: b.aria("/m64", 8, o, limit=limit))):
        out = b.fresh_dir()
        base = b.delivered()
        p = subprocess.Popen(make(out), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t0 = time.monotonic()
        marks = [(0.0, written_bytes(p.pid) or 0, 0)]
        while time.monotonic() - t0 < 30:
            time.sleep(max(0.0, len(marks) - (time.monotonic() - t0)))
            n = written_bytes(p.pid)
            if n is None:
                break
            marks.append((time.monotonic() - t0, n, b.delivered() - base))
        p.send_signal(signal.SIGINT)
        p.wait()
        windows = [(b2 - b1) / (t2 - t1) for (t1, b1, _), (t2, b2, _) in zip(marks, marks[1:])]
        wire = [(w2 - w1) / (t2 - t1) for (t1, _, w1), (t2, _, w2) in zip(marks, marks[1:])]
        # The first second carries the bucket's one-second burst by design; reported apart.
        steady = windows[1:]
        avg_all = (marks[-1][1] - marks[0][1]) / marks[-1][0]
        avg_steady = (marks[-1][1] - marks[1][1]) / (marks[-1][0] - marks[1][0])
        print(f"  {name:<6} file: average {avg_all / limit * 100:6.1f}% of the limit (after the first second "
              f"{avg_steady / limit * 100:6.1f}%) | first second {windows[0] / limit * 100:6.1f}% | later "
              f"windows min {min(steady) / limit * 100:6.1f}% max {max(steady) / limit * 100:6.1f}%")
        print(f"  {name:<6} wire: first second {wire[0] / MiB:5.2f} MiB, second {wire[1] / MiB:5.2f} MiB, "
              f"average after the first second {(marks[-1][2] - marks[1][2]) / (marks[-1][0] - marks[1][0]) / MiB:5.2f} MiB/s")


def scenario6(b):
    print("(6) 1 GiB to disk, 8 connections each paced to 64 MiB/s (ideal 2.0 s): wall s; the resume state "
          "is saved every second meanwhile, so a save that holds up the transfers shows here")
    kw, kc = b.median_of(lambda out: b.kolv("/steady1g", 8, out))
    aw, ac = b.median_of(lambda out: b.aria("/steady1g", 8, out))
    print(f"  kolv {kw:6.2f} s ({kc:5.2f} cpu-s) | aria2c {aw:6.2f} s ({ac:5.2f} cpu-s) | wall ratio {ratio(kw, aw)}")


SLOW_SYNC_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
static void wait_ms(void) {
  struct timespec t = {0, 10 * 1000 * 1000};
  nanosleep(&t, 0);
}
int fsync(int fd) {
  static int (*next)(int);
  if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  wait_ms();
  return next(fd);
}
int fdatasync(int fd) {
  static int (*next)(int);
  if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  wait_ms();
  return next(fd);
}
"""


def slow_sync_library(work):
    """A preload library that makes every fsync and fdatasync take 10 ms longer (a USB stick)."""
    src, lib = os.path.join(work, "slow_sync.c"), os.path.join(work, "slow_sync.so")
    with open(src, "w") as f:
        f.write(SLOW_SYNC_C)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib, src, "-ldl"], check=True)
    return lib


def scenario7(b, files=300):
    print(f"(7) {files} files of 20 KB one after another, each a run of its own into one folder (kolv-fetch keeps "
          "its record in one database): wall s, plain and with every sync 10 ms slower")
    lib = slow_sync_library(b.work)
    record = os.path.join(b.work, "record.db")
    for label, env in (("plain", None), ("10 ms syncs", dict(os.environ, LD_PRELOAD=lib))):
        def many(make_cmd):
            walls = []
            for _ in range(b.runs):
                out = b.fresh_dir()
                for ext in ("", "-wal", "-shm"):
                    if os.path.exists(record + ext):
                        os.remove(record + ext)
                start = time.monotonic()
                for i in range(files):
                    subprocess.run(make_cmd(out, i), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                walls.append(time.monotonic() - start)
            return statistics.median(walls)

        kw = many(lambda out, i: [b.fetch, b.url("/k20"), "--dir", out, "--name", f"f{i}.bin", "--record", record,
                                  "--id", str(i + 1)])
        aw = many(lambda out, i: ["aria2c", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
                                  "--summary-interval=0", "-d", out, "-o", f"f{i}.bin", b.url("/k20")])
        print(f"  {label:12} kolv {kw:6.2f} s | aria2c {aw:6.2f} s | wall ratio {ratio(kw, aw)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="1,2,3,4,5,6,7")
    ap.add_argument("--fetch", help="the kolv-fetch to measure (default: the one in --build), e.g. an older build")
    a = ap.parse_args()
    if not shutil.which("aria2c"):
        sys.exit("aria2c is not installed (apt-get install aria2)")
    with tempfile.TemporaryDirectory(prefix="kolv-bench-") as work:
        b = Bench(a.build, a.runs, work, a.fetch)
        try:
            for s in a.only.split(","):
                {"1": scenario1, "2": scenario2, "3": scenario3, "4": scenario4, "5": scenario5,
                 "6": scenario6, "7": scenario7}[s.strip()](b)
                sys.stdout.flush()
        finally:
            b.server.terminate()
            b.server.wait()


if __name__ == "__main__":
    main()

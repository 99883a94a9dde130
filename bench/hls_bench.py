#!/usr/bin/env python3
"""HLS download benchmark: kolv-fetch against `ffmpeg -i URL -c copy` and `yt-dlp -N 8`, in one run.

Run by hand (never in CI):  bench/hls_bench.py --build build [--runs 1] [--work /tmp/kolv-hls-bench]

The stream: a master playlist with one video variant and a separate audio rendition, 500 one-second
segments of about 200 KiB each (about 115 MB in all), every segment encrypted with one AES-128 key.
It is made once by ffmpeg and kept in the work folder. The loopback server paces every answer at
2 MiB/s, as a CDN paces one connection, and keeps connections alive. The floor is the transfer
alone over 8 connections: total bytes / (8 x 2 MiB/s)."""
import argparse
import http.server
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1024 * 1024
PACE = 2 * MiB
CONNECTIONS = 8
SEGMENTS = 500


def make_stream(folder):
    if os.path.exists(os.path.join(folder, "master.m3u8")):
        return
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "key.bin"), "wb") as f:
        f.write(bytes(range(16)))
    with open(os.path.join(folder, "key.info"), "w") as f:
        f.write("key.bin\n%s\n" % os.path.join(folder, "key.bin"))
    # Noise keeps the encoder at its bit rate: about 200 KiB of video per one-second segment.
    cmd = ["ffmpeg", "-v", "error", "-y",
           "-f", "lavfi", "-i", "nullsrc=s=480x270:r=10,geq=lum='random(1)*255':cb=128:cr=128",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
           "-t", str(SEGMENTS), "-map", "0:v", "-map", "1:a",
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-b:v", "1850k", "-maxrate", "1850k",
           "-bufsize", "400k", "-c:a", "aac", "-b:a", "128k",
           "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod",
           "-hls_key_info_file", os.path.join(folder, "key.info"),
           "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud", "-master_pl_name", "master.m3u8",
           "-hls_segment_filename", os.path.join(folder, "s%v_%03d.ts"), os.path.join(folder, "p%v.m3u8")]
    print("making the stream (once) ...", file=sys.stderr)
    subprocess.run(cmd, check=True)


class PacedHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as a CDN offers it
    # Head and body go out as separate writes: without this, Nagle and delayed ACKs stall every
    # small answer for 40 ms, which no real CDN does.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def copyfile(self, source, outputfile):
        start = time.monotonic()
        sent = 0
        while True:
            chunk = source.read(16 * 1024)
            if not chunk:
                return
            # A chunk leaves when the pace has earned it, so no answer beats 2 MiB/s.
            due = start + (sent + len(chunk)) / PACE
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            outputfile.write(chunk)
            sent += len(chunk)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(folder):
    handler = lambda *a, **k: PacedHandler(*a, directory=folder, **k)
    srv = Server(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def timed(cmd, cwd):
    start = time.monotonic()
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    if p.returncode != 0:
        print("  failed:", " ".join(cmd), p.stderr[-500:], file=sys.stderr)
    return wall, p.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "kolv-hls-bench"))
    ap.add_argument("--only", default="kolv,ffmpeg,yt-dlp")
    args = ap.parse_args()
    stream = os.path.join(args.work, "stream")
    make_stream(stream)
    total = sum(os.path.getsize(os.path.join(stream, f)) for f in os.listdir(stream) if f.endswith(".ts"))
    segs = sum(1 for f in os.listdir(stream) if f.endswith(".ts"))
    floor = total / (CONNECTIONS * PACE)
    srv = serve(stream)
    url = "http://127.0.0.1:%d/master.m3u8" % srv.server_address[1]
    fetch = os.path.abspath(os.path.join(args.build, "tests/tools/kolv-fetch"))
    tools = {
        "kolv": lambda out: [fetch, url, "--dir", out, "--connections", str(CONNECTIONS)],
        "ffmpeg": lambda out: ["ffmpeg", "-v", "error", "-y", "-i", url, "-c", "copy", os.path.join(out, "out.mp4")],
        "yt-dlp": lambda out: ["yt-dlp", "-q", "-N", str(CONNECTIONS), "-o", os.path.join(out, "out.%(ext)s"),
                               "--", url],
    }
    print("stream: %d segments, %.1f MB; pace %d MiB/s per connection, %d connections; floor %.2f s"
          % (segs, total / 1e6, PACE // MiB, CONNECTIONS, floor))
    results = {}
    for name in args.only.split(","):
        walls = []
        for _ in range(args.runs):
            out = tempfile.mkdtemp(prefix="hls-bench-", dir=args.work)
            wall, rc = timed(tools[name](out), out)
            shutil.rmtree(out, ignore_errors=True)
            if rc == 0:
                walls.append(wall)
        if walls:
            results[name] = statistics.median(walls)
            print("%-7s %7.2f s   %.2f x floor" % (name, results[name], results[name] / floor))
    if "kolv" in results:
        for other in ("ffmpeg", "yt-dlp"):
            if other in results:
                print("kolv / %s = %.2f" % (other, results["kolv"] / results[other]))
    srv.shutdown()


if __name__ == "__main__":
    main()

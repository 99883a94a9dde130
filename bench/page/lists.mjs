// The download lists the page benchmarks send, as the program sends them.

const MB = 1024 * 1024;
const now = 1765900000;

/** A list as the program sends it: every key of a record, the newest `runs` downloads running. */
export function makeList(n, tick, runs = 1) {
  const list = [];
  for (let i = 1; i <= n; i += 1) {
    const running = i > n - runs;
    const done = !running && i % 3 !== 0;
    list.push({
      id: i,
      url: `http://127.0.0.1:8000/files/archive-${i}/lecture-notes-part-${i}.pdf?token=abcdef${i}`,
      dir: '/home/user/Downloads',
      file_name: `lecture-notes-part-${i}.pdf`,
      final_path: done ? `/home/user/Downloads/lecture-notes-part-${i}.pdf` : null,
      // The running one is a 4 GiB file at 8 MiB/s: a tenth of a percent per event.
      size: running ? 4096 * MB : 48 * MB,
      downloaded: running ? tick * 4 * MB : done ? 48 * MB : 12 * MB,
      status: running ? 'Downloading' : done ? 'Completed' : 'Paused',
      error: null,
      category: ['documents', 'video', 'music', 'compressed', 'images'][i % 5],
      added_at: now + i,
      finished_at: done ? now + i + 60 : null,
      options: { connections: null, quality: null, referer: null, cookie: null, user_agent: null, headers: [], files: null, subtitles: null, thumb_file: null, thumb_embed: null, force_site: false },
      speed: running ? 8 * MB + (tick % 7) * 1000 : null,
      connections: running ? 8 : 0,
      stage: running ? 'Downloading' : 'Done',
      parts_done: 0,
      parts_total: 0,
      segments: running ? Array.from({ length: 8 }, (_, k) => [k * 512 * MB, (k + 1) * 512 * MB, k * 512 * MB + (tick * MB) / 2]) : [],
      networks: running ? [['default', tick * 4 * MB]] : [],
      note: null,
    });
  }
  return list;
}

#!/usr/bin/env python3
"""Prints bench/run's table from kravn_bench's Google Benchmark JSON.

Each figure is the median of a contender's repetitions (its "_median"
aggregate; a contender run once gives its one run).  Times are per call,
or per entry where the benchmark's counter "per" says how many entries a
call handles.  The last line is "targets: N ok, N MISS".

Usage: table.py RESULTS.json [--plot-data FILE]
"""
import json
import statistics
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    """Median figures per contender: {"group/case/size/contender": run}."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    runs, medians = {}, {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            print("bench/run: %s: %s" % (b["name"], b.get("error_message", "failed")),
                  file=sys.stderr)
            continue
        key = "/".join(b["run_name"].split("/")[:4])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = b
        else:
            runs.setdefault(key, []).append(b)
    out = {}
    for key, rs in runs.items():
        if key in medians:
            out[key] = medians[key]
        else:
            out[key] = dict(rs[0], real_time=statistics.median(r["real_time"] for r in rs))
    return out


class Table:
    def __init__(self, results):
        self.results = results
        self.rows = []

    def ns(self, key, per_entry=True):
        """Median nanoseconds per call (per entry when per_entry), or None."""
        r = self.results.get(key)
        if r is None:
            return None
        t = r["real_time"] * TO_NS[r["time_unit"]]
        return t / r.get("per", 1.0) if per_entry else t

    def target(self, name, size, unit, lib, floor, peer, peer_name, ratio, limit, text):
        self.rows.append((name, size, unit, lib, floor, peer, peer_name if peer is not None else "",
                          ratio, text, "ok" if ratio is not None and ratio <= limit else "MISS"))

    def compare(self, name, size, unit, lib, peer, peer_name):
        self.rows.append((name, size, unit, lib, None, peer, peer_name, ratio(lib, peer),
                          "information", ""))

    def info(self, name, size, unit, value):
        self.rows.append((name, size, unit, value, None, None, "", None, "information", ""))


def figure(v):
    if v is None:
        return "-"
    if v >= 100:
        return "%.0f" % v
    return "%.1f" % v if v >= 10 else "%.3f" % v


def ratio(a, b):
    return a / b if a is not None and b else None


def lock_rows(t):
    lib, raw = t.ns("locks/pair/1/library"), t.ns("locks/pair/1/floor")
    if lib is not None:
        t.target("db_Imglock+db_ImgUnlock", "1", "ns", lib, raw, None, "", ratio(lib, raw), 1.10,
                 "<=1.10 floor")
    for case, name in (("open_read", "image open READ+close"),
                       ("open_write", "image open WRITE+close")):
        c = "locks/%s/1/" % case
        lib, floor, kept = t.ns(c + "library"), t.ns(c + "floor"), t.ns(c + "peer")
        if lib is not None:
            t.target(name, "1", "ns", lib, floor, kept, ".lck not emptied", ratio(lib, floor),
                     0.92, "<=0.92 floor")
    for case, name in (("lockfile_kept", "lock file, kept"),
                       ("lockfile_removed", "lock file, removed")):
        c = "locks/%s/1/" % case
        lib, floor, fl = t.ns(c + "library"), t.ns(c + "floor"), t.ns(c + "flock")
        if lib is None:
            continue
        t.target(name, "1", "ns", lib, floor, fl, "flock(2)", ratio(lib, floor), 1.15,
                 "<=1.15 floor")
        # Built without liblockfile, the row misses rather than vanishes.
        peer = t.ns(c + "liblockfile")
        t.target(name, "1", "ns", lib, None, peer, "liblockfile", ratio(lib, peer), 0.999,
                 "<1.00 peer")


def name_rows(t):
    c = "names/is_an_image_file/1/"
    lib, scan, regex = t.ns(c + "library"), t.ns(c + "floor"), t.ns(c + "regex")
    if lib is None:
        return
    t.target("is_an_image_file", "1", "ns", lib, scan, regex, "std::regex", ratio(lib, scan),
             1.10, "<=1.10 floor")
    t.target("is_an_image_file", "1", "ns", lib, None, regex, "std::regex", ratio(lib, regex),
             0.04, "<=0.04 peer")


def list_rows(t):
    for case, name in (("plain", "db_getImgBackupList plain"),
                       ("compressed", "db_getImgBackupList compressed")):
        c = "lists/%s/100000/" % case
        lib, floor = t.ns(c + "library"), t.ns(c + "floor")
        if lib is not None:
            t.target(name, "100000", "ns/ent", lib, floor, None, "", ratio(lib, floor), 0.80,
                     "<=0.80 floor")


SELECTION_SIZES = ("10000", "100000", "1000000")


def selection_rows(t):
    per_entry = []
    for n in SELECTION_SIZES:
        c = "selection/start_backup/%s/" % n
        lib, floor, find = t.ns(c + "library"), t.ns(c + "floor"), t.ns(c + "find")
        if lib is None:
            continue
        t.target("db_startBackup", n, "ns/ent", lib, floor, find, "find -maxdepth 1",
                 ratio(lib, floor), 0.30, "<=0.30 floor")
        t.target("db_startBackup", n, "ns/ent", lib, None, find, "find -maxdepth 1",
                 ratio(lib, find), 0.999, "<1.00 peer")
        per_entry.append(lib)
    if len(per_entry) == len(SELECTION_SIZES):
        mean = statistics.mean(per_entry)
        spread = max(abs(v / mean - 1.0) for v in per_entry)
        t.target("db_startBackup per-entry spread", "10k-1M", "ratio", mean, None, None, "",
                 spread, 0.25, "<=0.25 of mean")
    fixed = t.ns("selection/start_backup/0/library", per_entry=False)
    if fixed is not None:
        t.info("db_startBackup, empty catalog", "0", "ns", fixed)
    for key in sorted(k for k in t.results if k.startswith("selection/mount_table/")):
        lines = key.split("/")[2]
        table = t.ns(key, per_entry=False)
        t.info("mount table read per call", lines + " lines", "ns", table)
        for n in SELECTION_SIZES:
            t.info("mount table read per entry", n, "ns/ent", table / int(n))
    rss = t.results.get("selection/peak_rss/1000000/library")
    if rss is not None:
        peak, live = rss["peak_bytes"], rss["live_bytes"]
        t.target("db_startBackup peak RSS", "1000000", "MB", peak / 1e6, live / 1e6, None, "",
                 ratio(peak, live), 1.10, "<=1.10 live list")


def tool_rows(t):
    cases = [("start_backup_%s" % form, ("kravncat start-backup " + flag).rstrip(), n)
             for n in ("10000", "100000")
             for form, flag in (("text", ""), ("null", "-0"), ("json", "--json"))]
    cases += [("verify", "kravncat verify", n) for n in ("1000", "10000", "100000")]
    for case, name, n in cases:
        key = "tool/%s/%s/kravncat" % (case, n)
        r = t.results.get(key)
        if r is None:
            continue
        t.info(name, n, "ms", t.ns(key, per_entry=False) / 1e6)
        t.info(name + " peak", n, "KiB", r["peak_KiB"])


def archive_rows(t):
    """backup against the lockless copy; the readers against tar."""
    peaks = {}
    for n in ("10000", "100000"):
        c = "archive/%s/" + n + "/%s"
        for case, label in (("backup", "backup -T4"), ("backup_one_thread", "backup -T1")):
            lib = t.ns(c % (case, "kravncat"), per_entry=False)
            peer = t.ns(c % (case, "tar_zstd"), per_entry=False)
            if lib is None:
                continue
            floor = t.ns(c % ("lock_and_list", "library"), per_entry=False)
            t.target(label + " (wall)", n, "ms", lib / 1e6, None if floor is None else floor / 1e6,
                     None if peer is None else peer / 1e6, "start-backup|tar|zstd",
                     ratio(lib, peer), 1.3, "<=1.3x lockless copy")
            r = t.results[c % (case, "kravncat")]
            if case == "backup_one_thread":
                peaks[n] = r["peak_KiB"]
            t.info(label + " peak", n, "KiB", r["peak_KiB"])
            p = t.results.get(c % (case, "tar_zstd"))
            if p is not None:
                t.info("start-backup|tar|zstd peak", n, "KiB", p["peak_KiB"])
        floor = t.ns(c % ("lock_and_list", "library"), per_entry=False)
        peer = t.ns(c % ("backup", "tar_zstd"), per_entry=False)
        if floor is not None:
            # One image locked at a time: this part of the backup is serial,
            # and its ratio to the lockless copy bounds the backup's from below.
            t.compare("lock+list of every image (library)", n, "ms", floor / 1e6,
                      None if peer is None else peer / 1e6, "start-backup|tar|zstd")
            t.info("lock+list per image", n, "us", floor / 1e3 / float(n))
        for case, peer_case, peer_name in (("verify_archive", "tar_t", "zstd -d|tar -t"),
                                           ("restore", "tar_x", "zstd -d|tar -x")):
            lib = t.ns(c % (case, "kravncat"), per_entry=False)
            peer = t.ns(c % (case, peer_case), per_entry=False)
            if lib is not None:
                t.compare(case.replace("_", "-"), n, "ms", lib / 1e6,
                          None if peer is None else peer / 1e6, peer_name)
                t.info(case.replace("_", "-") + " peak", n, "KiB",
                       t.results[c % (case, "kravncat")]["peak_KiB"])
    if "10000" in peaks and "100000" in peaks:
        t.target("backup -T1 peak 100k/10k", "100000", "x", peaks["100000"] / 1024.0, None,
                 peaks["10000"] / 1024.0, "10k (MiB)", ratio(peaks["100000"], peaks["10000"]),
                 1.5, "flat (<=1.5x)")


def job_rows(t):
    """kravncat lock against flock(1): the handoff's target is a difference."""
    lib = t.ns("job/handoff/1/kravncat", per_entry=False)
    peer = t.ns("job/handoff/1/flock", per_entry=False)
    if lib is not None and peer is not None:
        t.target("lock -w handoff (diff ms)", "1", "us", lib / 1e3, None, peer / 1e3, "flock -w",
                 (lib - peer) / 1e6, 2.0, "<=2 ms over peer")
    lib = t.ns("job/around_true/1/kravncat", per_entry=False)
    peer = t.ns("job/around_true/1/flock", per_entry=False)
    if lib is not None:
        t.compare("lock around true", "1", "us", lib / 1e3, None if peer is None else peer / 1e3,
                  "flock true")


def print_table(t):
    fmt = "%-34s %-8s %-6s %10s %10s %10s %-18s %7s %-14s %s"
    print(fmt % ("case", "size", "unit", "library", "floor", "peer", "(peer)", "ratio", "target",
                 ""))
    ok = miss = 0
    for name, size, unit, lib, floor, peer, peer_name, rat, text, state in t.rows:
        print((fmt % (name, size, unit, figure(lib), figure(floor), figure(peer), peer_name,
                      "-" if rat is None else "%.3f" % rat, text, state)).rstrip())
        ok += state == "ok"
        miss += state == "MISS"
    print("targets: %d ok, %d MISS" % (ok, miss))


def write_plot_data(t, path):
    """Lines "selection|list SIZE LIBRARY FLOOR", nanoseconds per entry."""
    with open(path, "w", encoding="utf-8") as f:
        for n in SELECTION_SIZES:
            c = "selection/start_backup/%s/" % n
            if t.ns(c + "library") is not None:
                f.write("selection %s %s %s\n" % (n, t.ns(c + "library"), t.ns(c + "floor")))
        for n in ("10000", "30000", "100000"):
            c = "lists/plain/%s/" % n
            if t.ns(c + "library") is not None:
                f.write("list %s %s %s\n" % (n, t.ns(c + "library"), t.ns(c + "floor")))


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--plot-data"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    t = Table(load(argv[1]))
    for rows in (lock_rows, name_rows, list_rows, selection_rows, tool_rows, archive_rows,
                 job_rows):
        rows(t)
    print_table(t)
    if len(argv) == 4:
        write_plot_data(t, argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

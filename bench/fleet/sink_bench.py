#!/usr/bin/env python3
"""The PostgreSQL sink by hand (not a test): PostgreSQL 15 and mosquitto of its own, two
tripline-fleet sinks in one share group, and sink_load publishing the receivers' MQTT messages
straight to the broker for --boards boards (no receivers in between). First a burst of --burst
reports per board at once (rows/s that the sinks sustain), then --seconds of one report per board
a second (latency from each report's time stamp to its row, p50 and p99). Prints lost and
duplicated rows, and the CPU and peak memory of each part.

  bench/fleet/sink_bench.py --bin build/bin --boards 1000 --burst 20 --seconds 30

Run it as root (PostgreSQL runs as the user postgres) or as an ordinary user (it runs as you). The
broker and the sinks listen on free loopback ports, PostgreSQL on a socket in a temporary folder.
"""
import argparse, os, pwd, re, shutil, socket, subprocess, sys, tempfile, time, urllib.request

PG = "/usr/lib/postgresql/15/bin/"

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def cpu_seconds(pid):
    try:
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0

def status_kb(pid, key):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(key + ":"): return int(line.split()[1])
    except OSError:
        pass
    return 0

def group_pids(root):
    """root and its descendants (the postmaster's backends)."""
    out, todo = [], [root]
    while todo:
        p = todo.pop(); out.append(p)
        try:
            todo += [int(c) for c in open(f"/proc/{p}/task/{p}/children").read().split()]
        except OSError:
            pass
    return out

def metric(port, name):
    try:
        text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2).read().decode()
    except OSError:
        return None
    m = re.search(rf"^{name} (\S+)$", text, re.M)
    return float(m.group(1)) if m else None

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--boards", type=int, default=1000)
    ap.add_argument("--burst", type=int, default=20, help="reports per board in the burst")
    ap.add_argument("--seconds", type=int, default=30, help="steady phase, one report per board a second")
    ap.add_argument("--sinks", type=int, default=2)
    a = ap.parse_args()
    bin_dir = os.path.abspath(a.bin)
    for tool in ("tripline-fleet", "sink_load"):
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            sys.exit(f"sink_bench: {tool} is not built in {bin_dir}")
    if not os.access(PG + "postgres", os.X_OK):
        sys.exit("sink_bench: PostgreSQL 15 is not installed (postgresql-15)")
    work = tempfile.mkdtemp(prefix="sink-bench-")
    os.chmod(work, 0o755)
    as_user = []
    if os.geteuid() == 0:
        pw = pwd.getpwnam("postgres")
        as_user = ["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}", "--clear-groups", "--"]
    data, sock = os.path.join(work, "pg"), os.path.join(work, "sock")
    for d in (data, sock):
        os.mkdir(d, 0o700 if d == data else 0o755)
        if as_user: os.chown(d, pw.pw_uid, pw.pw_gid)
    procs = []
    try:
        subprocess.run(as_user + [PG + "initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                                  "--locale=C"], check=True, stdout=subprocess.DEVNULL)
        pg = subprocess.Popen(as_user + [PG + "postgres", "-D", data, "-c", "listen_addresses=",
                                         "-c", f"unix_socket_directories={sock}"],
                              stdout=open(os.path.join(work, "pg.log"), "w"), stderr=subprocess.STDOUT)
        procs.append(pg)
        url = f"postgresql:///postgres?host={sock}&user=postgres"
        def sql(q):
            return subprocess.run(["psql", "-XAtq", url, "-c", q], capture_output=True, text=True).stdout.strip()
        for _ in range(300):
            if subprocess.run([PG + "pg_isready", "-q", "-h", sock]).returncode == 0: break
            time.sleep(0.1)
        port = free_port()
        with open(os.path.join(work, "mosquitto.conf"), "w") as conf:
            # The sinks hold their acknowledgements until a commit: let a batch's worth be in
            # flight to each (3.1.1 clients), and queue without limit for a sink that is away.
            conf.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_inflight_messages 1000\n"
                       "max_queued_messages 0\n" + ("user root\n" if os.geteuid() == 0 else ""))
        broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                                  stdout=open(os.path.join(work, "mosquitto.log"), "w"), stderr=subprocess.STDOUT)
        procs.append(broker)
        time.sleep(0.5)
        sinks, metrics = [], []
        for i in range(a.sinks):
            mport = free_port()
            sinks.append(subprocess.Popen(
                [os.path.join(bin_dir, "tripline-fleet"), "--mqtt", f"mqtt://127.0.0.1:{port}",
                 "--client-id", f"sink-{i}", "--state", os.path.join(work, f"sink-{i}.json"),
                 "--postgres", url, "--share", "bench", "--quiet", "--metrics", f"127.0.0.1:{mport}"],
                stdout=open(os.path.join(work, f"sink-{i}.log"), "w"), stderr=subprocess.STDOUT))
            metrics.append(mport)
        procs += sinks
        for _ in range(100):
            if all(metric(m, "tripline_sink_broker_connected") == 1 and
                   metric(m, "tripline_sink_database_up") == 1 for m in metrics): break
            time.sleep(0.1)
        else:
            sys.exit("sink_bench: the sinks did not connect; see " + work)
        time.sleep(0.5)  # their SUBSCRIBE answered
        def rows():
            r = sql("SELECT count(*) FROM reports"); return int(r) if r else 0
        def wait_rows(n, limit):
            end = time.time() + limit
            while time.time() < end and rows() < n: time.sleep(0.05)
            return rows()
        load = os.path.join(bin_dir, "sink_load")
        burst_n = a.boards * a.burst
        t0 = time.time()
        subprocess.run([load, "--port", str(port), "--boards", str(a.boards), "--burst", str(a.burst)], check=True,
                       stdout=subprocess.DEVNULL)
        got = wait_rows(burst_n, 120)
        t1 = time.time()
        span = float(sql("SELECT extract(epoch FROM max(received) - min(received)) FROM reports") or 0)
        burst_cpu = {p.pid: cpu_seconds(p.pid) for p in sinks}
        subprocess.run([load, "--port", str(port), "--boards", str(a.boards), "--burst", "0", "--first-seq", str(a.burst + 1),
                        "--seconds", str(a.seconds)], check=True, stdout=subprocess.DEVNULL)
        total = burst_n + a.boards * a.seconds
        got = wait_rows(total, 120)
        lat = sql("SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY ms), percentile_cont(0.99) "
                  "WITHIN GROUP (ORDER BY ms), max(ms) FROM (SELECT extract(epoch FROM received - time) * 1000 AS ms "
                  f"FROM reports WHERE seq > {a.burst}) AS l").split("|")
        per_board = sql("SELECT count(*) FROM (SELECT board FROM reports GROUP BY board "
                        "HAVING count(*) <> max(seq) OR count(*) <> %d) AS b" % (a.burst + a.seconds))
        present = sum(metric(m, "tripline_sink_rows_present_total") or 0 for m in metrics)
        written = [int(metric(m, "tripline_sink_rows_written_total") or 0) for m in metrics]
        print(f"boards {a.boards}, sinks {a.sinks}; burst {burst_n} reports, steady {a.seconds} s")
        print(f"burst: {burst_n / span:.0f} rows/s committed (first to last row {span:.2f} s; "
              f"{burst_n / (t1 - t0):.0f} rows/s from the first publish to the last row seen)")
        print(f"steady: latency time stamp -> row p50 {float(lat[0]):.1f} ms, p99 {float(lat[1]):.1f} ms, "
              f"max {float(lat[2]):.1f} ms")
        print(f"rows {got} of {total}: lost {total - got}, duplicated 0 (primary key), boards with a "
              f"hole or a repeat {per_board}; deliveries found stored already {present:.0f}; "
              f"rows per sink {written}")
        pg_pids = group_pids(pg.pid)
        print("cpu s (whole run) / peak memory MB:")
        for i, s in enumerate(sinks):
            print(f"  sink-{i}: {cpu_seconds(s.pid):.1f} s (burst {burst_cpu[s.pid]:.1f}) / "
                  f"{status_kb(s.pid, 'VmHWM') / 1024:.0f}")
        print(f"  mosquitto: {cpu_seconds(broker.pid):.1f} s / {status_kb(broker.pid, 'VmHWM') / 1024:.0f}")
        print(f"  postgres ({len(pg_pids)} processes): {sum(cpu_seconds(p) for p in pg_pids):.1f} s / "
              f"{sum(status_kb(p, 'VmHWM') for p in pg_pids) / 1024:.0f} (sum of peaks, shared buffers counted in each)")
        print(f"  sink_load: its CPU is not counted")
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try: p.wait(10)
            except subprocess.TimeoutExpired: p.kill()
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()

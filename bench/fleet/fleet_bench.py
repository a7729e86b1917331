#!/usr/bin/env python3
"""A fleet on this machine, by hand (not a test): N receivers, each fed by a generator speaking
tripline's telemetry wire (four 1024-byte messages per report, one connection each) at one report
a second, publish into one mosquitto broker; tripline-fleet is the far consumer. Halfway the
broker is stopped for --outage seconds and started again. Prints report latency p50/p99 from the
generator's send to the consumer, broker and receiver CPU, and reports lost.

  bench/fleet/fleet_bench.py --bin build/bin --boards 200 --seconds 60 --outage 5

With --backlog N it measures the drain instead: one receiver starts on a data folder holding N
reports that never reached the broker (a week is 60480; made by fleet_backlog, the receiver's own
ledger), while live reports keep coming one every --live-every seconds. Prints the drain rate
(reports a second until the last of the backlog reached the consumer), duplicates, gaps, the
totals at both ends, and how long the live reports waited.

  bench/fleet/fleet_bench.py --bin build/bin --backlog 60480

Run it in a private network namespace (ports are taken from the free loopback range):
  unshare -rnm sh -c 'ip link set lo up && bench/fleet/fleet_bench.py ...'
"""
import argparse, json, os, re, shutil, signal, socket, subprocess, sys, tempfile, threading, time

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def cpu_seconds(pid):
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0

def message(text):
    return text.encode() + b"\0" * (1024 - len(text))

def send_report(port, count):
    for text in ("25fps", "2current", f"{count}count", "0info"):
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(message(text))

def wait_port(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close(); return True
        except OSError:
            time.sleep(0.05)
    return False

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--boards", type=int, default=200)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--outage", type=float, default=5.0, help="broker down this long, halfway (0: no restart)")
    ap.add_argument("--backlog", type=int, default=0, help="measure the drain of this many waiting reports instead")
    ap.add_argument("--live-every", type=float, default=2.0, help="with --backlog: a live report this often (s)")
    a = ap.parse_args()
    if a.backlog:
        return drain(a)
    if a.boards < 1 or a.seconds < 4:
        sys.exit("fleet_bench: --boards must be at least 1 and --seconds at least 4")
    for tool in ("tripline-receiver", "tripline-fleet"):
        if not os.access(os.path.join(a.bin, tool), os.X_OK):
            sys.exit(f"fleet_bench: no {tool} in {a.bin}")
    work = tempfile.mkdtemp(prefix="tripline-fleet-bench-")
    procs = []
    try:
        mport = free_port()
        conf = mosquitto_conf(work, mport)
        start_broker = lambda: run_mosquitto(conf, mport, work)
        broker = start_broker()
        url = f"mqtt://127.0.0.1:{mport}"
        fleet_out = open(f"{work}/fleet.log", "w")
        fleet = subprocess.Popen([f"{a.bin}/tripline-fleet", "--mqtt", url, "--client-id", "bench", "--state", f"{work}/fleet.json",
                                  "--timeout", str(a.seconds + 60)],
                                 stdout=fleet_out, stderr=subprocess.STDOUT)
        procs.append(fleet)
        ports, receivers = [], []
        for i in range(a.boards):
            port = free_port()
            p = subprocess.Popen([f"{a.bin}/tripline-receiver", "--port", str(port), "--mqtt", url, "--board", f"b{i}",
                                  "--data-dir", f"{work}/data/b{i}"], stdout=subprocess.DEVNULL, stderr=open(f"{work}/rx.log", "a"))
            ports.append(port); receivers.append(p); procs.append(p)
        for port in ports:
            if not wait_port(port):
                sys.exit("fleet_bench: a receiver did not start")
        time.sleep(1)
        cpu0 = (cpu_seconds(broker.pid), sum(cpu_seconds(p.pid) for p in receivers))
        sent = {}  # (board, seq) -> send time in ms
        outage = {}  # start and end of the broker's absence, ms
        state = {"broker": broker, "cpu_before": 0.0}
        def restart_broker():
            outage["from"] = time.time() * 1000
            state["cpu_before"] = cpu_seconds(state["broker"].pid) - cpu0[0]
            state["broker"].send_signal(signal.SIGTERM); state["broker"].wait()
            time.sleep(a.outage)
            state["broker"] = start_broker()
            outage["to"] = time.time() * 1000
        timer = None
        if a.outage > 0:
            timer = threading.Timer(a.seconds / 2, restart_broker); timer.start()
        start = time.time()
        for second in range(a.seconds):
            for i, port in enumerate(ports):
                # spread the boards over the second, as independent boards would be
                delay = start + second + i / a.boards - time.time()
                if delay > 0: time.sleep(delay)
                sent[(f"b{i}", second + 1)] = time.time() * 1000
                send_report(port, 1)
        if timer: timer.join()
        broker = state["broker"]
        if a.outage > 0:
            cpu0 = (0.0, cpu0[1])
        time.sleep(10)  # the tail drains
        elapsed = time.time() - start
        cpu1 = (cpu_seconds(broker.pid) - cpu0[0] + state["cpu_before"], sum(cpu_seconds(p.pid) for p in receivers) - cpu0[1])
        fleet.send_signal(signal.SIGTERM); fleet.wait(); fleet_out.close()
        latencies, taken = [], set()
        line_re = re.compile(r"^board=(\S+) seq=(\d+) .* latency_ms=(-?\d+) at_ms=(\d+)$")
        arrived = {}
        for line in open(f"{work}/fleet.log"):
            m = line_re.match(line.strip())
            if m:
                taken.add((m.group(1), int(m.group(2))))
        # latency from the generator's send: the consumer's arrival is time_ms + latency_ms
        for line in open(f"{work}/fleet.log"):
            m = line_re.match(line.strip())
            if not m: continue
            key = (m.group(1), int(m.group(2)))
            if key in sent: arrived.setdefault(key, int(m.group(4)) - sent[key])
        lost = [k for k in sent if k not in taken]
        lat = sorted(arrived.values())
        # Reports sent while the broker was up and settled (not from its stop to 2 s after its start).
        steady = sorted(v for k, v in arrived.items()
                        if not outage or not (outage["from"] - 1000 <= sent[k] <= outage["to"] + 2000))
        def pct(p, xs=None):
            xs = lat if xs is None else xs
            return round(xs[min(len(xs) - 1, int(p / 100 * len(xs)))], 1) if xs else None
        print(json.dumps({"boards": a.boards, "seconds": a.seconds, "reports_sent": len(sent), "reports_taken": len(taken),
                          "lost": len(lost), "broker_outage_s": a.outage,
                          "latency_ms_p50_send_to_consumer": pct(50, steady), "latency_ms_p99_send_to_consumer": pct(99, steady),
                          "latency_ms_p99_all_including_outage": pct(99),
                          "latency_ms_max": lat[-1] if lat else None,
                          "broker_cpu_percent": round(100 * cpu1[0] / elapsed, 1),
                          "receivers_cpu_percent_total": round(100 * cpu1[1] / elapsed, 1)}, indent=1))
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try: p.wait(5)
            except subprocess.TimeoutExpired: p.kill()
        try:
            broker.send_signal(signal.SIGTERM); broker.wait(5)
        except Exception:
            pass
        shutil.rmtree(work, ignore_errors=True)

def mosquitto_conf(work, port):
    """A persistent broker on 127.0.0.1:port that queues up to a million messages per client."""
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence true\n"
                f"persistence_location {work}/\nmax_queued_messages 1000000\n")
        if os.geteuid() == 0:
            f.write("user root\n")
    return conf

def run_mosquitto(conf, port, work):
    p = subprocess.Popen(["mosquitto", "-c", conf], stdout=open(f"{work}/mosquitto.log", "a"), stderr=subprocess.STDOUT)
    if not wait_port(port):
        sys.exit("fleet_bench: mosquitto did not start")
    return p

def drain(a):
    for tool in ("tripline-receiver", "tripline-fleet", "fleet_backlog"):
        if not os.access(os.path.join(a.bin, tool), os.X_OK):
            sys.exit(f"fleet_bench: no {tool} in {a.bin}")
    work = tempfile.mkdtemp(prefix="tripline-drain-bench-")
    procs = []
    try:
        data = f"{work}/data"
        t = time.time()
        subprocess.run([f"{a.bin}/fleet_backlog", "--data-dir", data, "--board", "b0", "--reports", str(a.backlog)],
                       check=True, stdout=subprocess.DEVNULL)
        made_s = time.time() - t
        mport = free_port()
        broker = run_mosquitto(mosquitto_conf(work, mport), mport, work)
        procs.append(broker)
        url = f"mqtt://127.0.0.1:{mport}"
        fleet_log = open(f"{work}/fleet.log", "w")
        fleet = subprocess.Popen([f"{a.bin}/tripline-fleet", "--mqtt", url, "--client-id", "drain", "--state", f"{work}/fleet.json",
                                  "--timeout", "600"], stdout=fleet_log, stderr=subprocess.STDOUT)
        procs.append(fleet)
        time.sleep(1)  # subscribed
        port = free_port()
        start = time.time()
        rx = subprocess.Popen([f"{a.bin}/tripline-receiver", "--port", str(port), "--mqtt", url, "--board", "b0",
                               "--data-dir", data, "--outbox-max", str(a.backlog + 1000)],
                              stdout=open(f"{work}/rx.out", "w"), stderr=open(f"{work}/rx.log", "w"))
        procs.append(rx)
        wait_port(port)
        seq_re = re.compile(r"^board=b0 seq=(\d+) .* total=(-?\d+) latency_ms=(-?\d+) at_ms=(\d+)$")
        def seen():
            last = {}
            for line in open(f"{work}/fleet.log"):
                m = seq_re.match(line.strip())
                if m:
                    last[int(m.group(1))] = (int(m.group(2)), int(m.group(3)), int(m.group(4)))
            return last
        live, next_live, drained_at = 0, start, None
        while time.time() - start < 600:
            if time.time() >= next_live:
                send_report(port, 1)
                live += 1
                next_live += a.live_every
            got = seen()
            if drained_at is None and a.backlog in got:
                drained_at = got[a.backlog][2] / 1000.0
            if drained_at is not None and len(got) >= a.backlog + live:
                break
            time.sleep(0.2)
        got = seen()
        rx.send_signal(signal.SIGTERM); rx.wait()
        fleet.send_signal(signal.SIGTERM); fleet.wait(); fleet_log.close()
        summary = [l for l in open(f"{work}/fleet.log") if l.startswith("board=b0 ") and "latency_ms" not in l]
        duplicates = int(re.search(r"duplicates=(\d+)", summary[-1]).group(1)) if summary else None
        gaps = int(re.search(r"gaps=(\d+)", summary[-1]).group(1)) if summary else None
        live_waits = [v[1] for k, v in got.items() if k > a.backlog]
        rx_total = re.search(r"crossings=(-?\d+)", open(f"{work}/rx.out").read())
        print(json.dumps({"backlog": a.backlog, "backlog_made_s": round(made_s, 1),
                          "drain_s": round(drained_at - start, 2) if drained_at else None,
                          "drain_reports_per_s": round(a.backlog / (drained_at - start)) if drained_at else None,
                          "delivered": len(got), "live_reports": live, "duplicates": duplicates, "gaps": gaps,
                          "total_at_consumer": got[max(got)][0] if got else None,
                          "total_at_receiver": int(rx_total.group(1)) if rx_total else None,
                          "live_wait_ms_max": max(live_waits) if live_waits else None}, indent=1))
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try: p.wait(5)
            except subprocess.TimeoutExpired: p.kill()
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()

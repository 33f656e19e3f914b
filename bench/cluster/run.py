"""limbridge at plant scale on a broker cluster: B bridges, each its own
process with its own limsim process of D devices sending R frames/s each,
into three nats-server nodes on loopback (routes, JetStream, MQTT; the test
suite's cluster), and one consumer reading every device's rx topic on a node
that no bridge starts on. Beside it, in the same run, the broker alone: as
many libmosquitto clients as bridges publishing the same frames at the same
rate over as many topics, through the same nodes to the same consumer. Each again while node n1
is killed a third into the row and started again at two thirds.

    python3 bench/cluster/run.py [--build DIR] [--bridges B] [--devices D]
                                 [--rate R] [--seconds S] [--quick]

Per row: frames/s offered and received, lost (gaps in each device's counter
once what was on its way has come) and come twice, the time from a frame's
making in limsim to the consumer (p50/p99), and CPU: each bridge's, the three
nodes' together. Run by `scripts/bench.sh cluster`; never part of the tests.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "bridge"))

import test_cluster  # noqa: E402
import test_limbridge  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def told_drops(bridges):
    """What the bridges' queues dropped, as their logs tell it ("... (N in all)"
    per topic, the last line of each)."""
    total = 0
    for b in bridges:
        last = {}
        for m in re.finditer(r"limbridge: (\S+): .*dropped.*\((\d+) in all\)", b.text()):
            last[m.group(1)] = int(m.group(2))
        total += sum(last.values())
    return total


class Consumer:
    """peer consume: subscribed once start() returns; result() after the row."""

    def __init__(self, peer, port, topic, seconds, drain=30):
        self.proc = subprocess.Popen([peer, "consume", str(port), topic, str(seconds), str(drain)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"the consumer did not subscribe: {line!r}")

    def result(self):
        out = self.proc.communicate(timeout=120)[0]
        return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--bridges", type=int, default=4)
    ap.add_argument("--devices", type=int, default=250, help="devices per bridge")
    ap.add_argument("--rate", type=float, default=10, help="frames/s per device")
    ap.add_argument("--seconds", type=float, default=30, help="of each row")
    ap.add_argument("--size", type=int, default=64, help="frame size, header included")
    ap.add_argument("--rx-qos", dest="rx_qos", type=int, default=1, choices=(0, 1))
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.seconds = 12
    if not test_cluster.NATS:
        print("cluster: nats-server is not installed (apt-get install nats-server): skipped")
        return 0
    build = os.path.abspath(args.build)
    test_limbridge.LIMBRIDGE = os.path.join(build, "tools", "limbridge", "limbridge")
    test_limbridge.LIMSIM = os.path.join(build, "tools", "limsim")
    peer = os.path.join(build, "bench", "cluster_peer")
    workdir = tempfile.mkdtemp(prefix="limbridge-bench-")
    started = []
    try:
        nodes = test_cluster.start_cluster(workdir)
        started += nodes
        n1, n2, n3 = nodes
        n_devices = args.bridges * args.devices
        offered = n_devices * args.rate
        bridges = []
        for b in range(args.bridges):
            sim = test_limbridge.Sim(workdir, devices=args.devices,
                                     args=["--send-rate", str(args.rate), "--send-size",
                                           str(args.size), "--stamp"])
            started.append(sim)
            # Bridges start on n1 and n2 by turns; the consumer is on n3.
            order = [n1, n2, n3] if b % 2 == 0 else [n2, n1, n3]
            cfg = test_cluster.cluster_config(
                order, sim.ports, f"plant/b{b}",
                extra='tx_subscription = "wildcard"\nqueue_messages = 1000000\n'
                      'queue_bytes = 1073741824')
            cfg = cfg.replace("stats_interval = 1", "stats_interval = 60")
            cfg = cfg.replace("rx_qos = 1", f"rx_qos = {args.rx_qos}")
            bridge = test_limbridge.Bridge(workdir, cfg)
            started.append(bridge)
            bridges.append(bridge)
        t0 = time.monotonic()
        for bridge in bridges:
            bridge.wait_log("connected to broker", 120)
        seen = 0
        while time.monotonic() - t0 < 300:
            c = Consumer(peer, n3.mqtt_port, "plant/+/+/rx", 1, drain=0)
            seen = c.result()["topics"]
            if seen >= n_devices:
                break
        print(f"\nframes of {seen} of {n_devices} devices at the consumer "
              f"{time.monotonic() - t0:.1f} s after the bridges started")
        print(f"{args.bridges} bridges x {args.devices} limsim devices x {args.rate:g} frames/s = "
              f"{offered:.0f} frames/s of {args.size} bytes; rx_qos {args.rx_qos}, "
              f"persistent sessions, one "
              f"wildcard tx subscription each; 3 nats-server 2.9 nodes on loopback "
              f"(stream_replicas 3); one consumer, QoS 1, on n3; rows of {args.seconds:g} s; "
              f"cores: {len(os.sched_getaffinity(0))}")
        print("| row | offered/s | received/s | lost | dup | p50 ms | p99 ms | "
              "CPU %/bridge (mean / max) | CPU % of the 3 nodes |")
        print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")

        def kill_and_restart():
            time.sleep(args.seconds / 3)
            n1.kill()
            time.sleep(args.seconds / 3)
            n1.start()

        def measure(name, topic, load, with_kill, procs):
            before = [cpu_seconds(p.proc.pid) for p in procs]
            nodes_before = {n.proc.pid: cpu_seconds(n.proc.pid) for n in nodes}
            consumer = Consumer(peer, n3.mqtt_port, topic, args.seconds)
            start = time.monotonic()
            killer = threading.Thread(target=kill_and_restart) if with_kill else None
            if killer:
                killer.start()
            if load:
                load()
            r = consumer.result()
            if killer:
                killer.join()
            elapsed = time.monotonic() - start
            cpu = [(cpu_seconds(p.proc.pid) - c) / r["window_s"] * 100
                   for p, c in zip(procs, before)]
            # A node started again counts from its start; what the killed one
            # spent in the row is not known.
            nodes_cpu = sum(cpu_seconds(n.proc.pid) - nodes_before.get(n.proc.pid, 0)
                            for n in nodes) / elapsed * 100
            cpu_text = f"{sum(cpu) / len(cpu):.1f} / {max(cpu):.1f}" if cpu else "-"
            received = r["in_window"] / r["window_s"]
            print(f"| {name} | {offered:.0f} | {received:.0f} | {r['lost']} | "
                  f"{r['dup']} | {r['p50_ms']:.1f} | {r['p99_ms']:.1f} | {cpu_text} | "
                  f"{nodes_cpu:.0f} |", flush=True)
            return r

        time.sleep(3)
        measure("bridges", "plant/+/+/rx", None, False, bridges)
        measure("bridges, n1 killed and started again", "plant/+/+/rx", None, True, bridges)
        if n1.proc.poll() is not None:
            n1.start()
        for bridge in bridges:
            bridge.stop()
        print(f"the bridges' queues dropped at least {told_drops(bridges)} frames, oldest first "
              "(their logs; none when they kept up)", flush=True)
        for p in started:
            if isinstance(p, test_limbridge.Sim):
                p.kill()
        time.sleep(5)  # n1 back in the cluster

        def alone():
            subprocess.run([peer, "publish", str(n2.mqtt_port), "alone", str(n_devices),
                            str(offered), str(args.seconds), str(args.size), str(args.bridges),
                            str(args.rx_qos)],
                           stdout=subprocess.DEVNULL, check=True, timeout=args.seconds + 60)

        measure(f"broker alone ({args.bridges} libmosquitto clients on n2)", "alone/+/rx", alone,
                False, [])
        measure("broker alone, n1 killed and started again", "alone/+/rx", alone, True, [])
        print("\nlost: gaps in each topic's counters once nothing new came for 2 s (a bridge "
              "whose queue is full drops the oldest, and tells it); dup: frames that came twice; "
              "p50/p99: from the frame's making (limsim --stamp, or the publisher) to the "
              "consumer; received/s: what came within the row.")
    finally:
        for p in reversed(started):
            try:
                if isinstance(p, test_limbridge.Bridge):
                    p.stop(signal.SIGKILL)
                else:
                    p.kill()
            except Exception:
                pass
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

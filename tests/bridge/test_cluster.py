"""limbridge on a broker cluster: three nats-server nodes on loopback, routed
to each other, JetStream on, an MQTT listener on each (Debian's nats-server).

A node is killed under the bridge while devices stream: the bridge goes on
to the next node, publishes every retained status again, and a consumer that
stays subscribed on another node with a persistent session gets every frame
(duplicates allowed, counted). Commands published while the bridge is away
reach the device once it is back. Every wait is bounded.
"""

import os
import random
import shutil
import signal
import subprocess
import time

import socket

import paho.mqtt.client as mqtt
import pytest

from test_limbridge import LIMBRIDGE, Bridge, Sim, lim_frame, procs, wait_for, workdir  # noqa: F401

NATS = shutil.which("nats-server") or shutil.which("nats-server", path="/usr/sbin")
pytestmark = pytest.mark.skipif(
    NATS is None, reason="nats-server is not installed (scripts/test-bridge.sh installs it as root)")

# The bound this scenario holds the bridge to, from a node's death to being
# connected to another: the bridge tries the next node at once, but while
# the dead node's JetStream leaders are elected anew nats-server ends a
# connect after 4 s, on each node tried (0.05 to 8.3 s seen on loopback).
FAILOVER_BOUND_S = 30
# A frame that a killed node was handing to the consumer when it died comes
# again once the consumer's JetStream consumer has waited this long for its
# acknowledgement (nats-server's ack_wait, 30 s unless set; set shorter here).
ACK_WAIT_S = 5


def free_ports(n):
    """n distinct ports free now, below the range the system hands out for
    bind(0) and outgoing connections where it can: a node started again on
    its old ports then finds them free, not taken by a device or a link."""
    try:
        low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 0
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    held = []
    try:
        for _ in range(50 * n if low > 12000 else 0):
            if len(held) == n:
                break
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", rng.randrange(10000, low)))
                held.append(s)
            except OSError:
                s.close()
        while len(held) < n:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


class NatsNode:
    def __init__(self, workdir, name, ports):
        self.name = name
        self.client_port, self.route_port, self.mqtt_port = ports[name]
        routes = {n: p[1] for n, p in ports.items()}
        self.conf = os.path.join(workdir, f"{name}.conf")
        self.log = os.path.join(workdir, f"{name}.log")
        store = os.path.join(workdir, f"js-{name}")
        with open(self.conf, "w") as f:
            # MQTT on nats-server needs a server name and JetStream (it keeps
            # sessions and retained messages in streams).
            f.write(f"server_name: {name}\nlisten: 127.0.0.1:{self.client_port}\n"
                    f"jetstream {{ store_dir: \"{store}\" }}\n"
                    f"cluster {{ name: limbridge-test\nlisten: 127.0.0.1:{self.route_port}\n"
                    "routes: [" + ", ".join(f"nats-route://127.0.0.1:{p}" for n, p in routes.items()
                                            if n != name) + "] }\n"
                    f"mqtt {{ listen: 127.0.0.1:{self.mqtt_port}\nstream_replicas: 3\n"
                    f"ack_wait: \"{ACK_WAIT_S}s\" }}\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([NATS, "-c", self.conf], stdout=open(self.log, "a"),
                                     stderr=subprocess.STDOUT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    cleanup = kill


class Consumer:
    """A paho client with a persistent session (clean session off), QoS 1,
    subscribed once it is made: nats-server hands a subscription only what
    is published after its SUBACK (a frame stored before that has no
    subscriber to go to, and none would ever come)."""

    def __init__(self, port, topics, client_id):
        self.messages = []
        self.subscribed = set()
        self.client = mqtt.Client(client_id=client_id, clean_session=False)
        self.client.on_message = lambda c, u, m: self.messages.append((m.topic, m.payload))

        def on_connect(c, u, flags, rc):
            if rc == 0:
                for t in topics:
                    c.subscribe(t, 1)

        self.client.on_connect = on_connect
        self.client.on_subscribe = lambda c, u, mid, qos: self.subscribed.add(mid)
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()
        wait_for("the consumer subscribed", lambda: len(self.subscribed) >= len(topics), 20)

    def on(self, topic):
        return [m[1] for m in self.messages if m[0] == topic]

    def cleanup(self):
        self.client.loop_stop()
        self.client.disconnect()


def start_cluster(workdir):
    """Three nodes, ready to carry MQTT (bench/cluster/run.py starts them so too)."""
    names = ("n1", "n2", "n3")
    free = free_ports(3 * len(names))
    ports = {n: free[3 * i:3 * i + 3] for i, n in enumerate(names)}
    nodes = [NatsNode(workdir, n, ports) for n in names]

    # Ready when a QoS 1 message goes from each node's MQTT listener to a
    # subscriber on the last: routes up, JetStream's leaders elected, and
    # every node's MQTT set up (nats-server does that at its first MQTT
    # client; a node that has had none is slow to take one over later).
    def carries(pub_node, got):
        pub = mqtt.Client(client_id=f"probe-pub-{time.monotonic_ns()}")
        try:
            pub.connect("127.0.0.1", pub_node.mqtt_port, 10)
            pub.loop_start()
            want = f"from {pub_node.name}".encode()
            deadline = time.monotonic() + 3
            while want not in got and time.monotonic() < deadline:
                pub.publish("probe/x", want, 1)
                time.sleep(0.2)
            return want in got
        finally:
            pub.loop_stop()
            pub.disconnect()

    def ready():
        for node in nodes:
            assert node.proc.poll() is None, open(node.log).read()[-3000:]
        got = set()
        sub = mqtt.Client(client_id=f"probe-sub-{time.monotonic_ns()}")
        try:
            sub.on_message = lambda c, u, m: got.add(m.payload)
            sub.connect("127.0.0.1", nodes[-1].mqtt_port, 10)
            sub.loop_start()
            sub.subscribe("probe/#", 1)
            return all([carries(n, got) for n in nodes])
        except OSError:
            return False
        finally:
            sub.loop_stop()
            sub.disconnect()

    try:
        wait_for("the cluster carrying MQTT", ready, 60)
    except BaseException:
        for n in nodes:
            n.kill()
        raise
    return nodes


@pytest.fixture(scope="module")
def cluster(workdir):
    nodes = start_cluster(workdir)
    yield nodes
    for n in nodes:
        n.kill()


def explained(what, bridge, nodes):
    """`what` (a wait) with the bridge's log and the nodes' last lines when it fails."""
    try:
        return what()
    except AssertionError as e:
        tails = "".join(f"--- {n.name}\n" + "".join(open(n.log).readlines()[-15:]) for n in nodes)
        raise AssertionError(f"{e}\n--- bridge\n{bridge.text()}{tails}") from None


def cluster_config(nodes, devices, prefix, extra=""):
    brokers = ", ".join(f'"127.0.0.1:{n.mqtt_port}"' for n in nodes)
    text = (f"[broker]\nbrokers = [{brokers}]\nclient_id = \"{prefix}-bridge\"\n"
            f"persistent_session = true\nreconnect_min = 0.2\nreconnect_max = 1\n"
            f"[bridge]\nprefix = \"{prefix}\"\nrx_qos = 1\ntx_qos = 1\nstats_interval = 1\n{extra}\n")
    for i, port in enumerate(devices):
        text += f"[[device]]\nid = {i + 1}\naddress = \"127.0.0.1\"\nport = {port}\n"
    return text


def test_the_forms_of_a_node_address(workdir):
    path = os.path.join(workdir, "forms.toml")
    with open(path, "w") as f:
        f.write('[broker]\nport = 8883\nbrokers = ["10.0.0.1:1883", "broker.plant.example", '
                '"[fd00::3]:1885", "[fd00::4]"]\npersistent_session = true\n'
                '[[device]]\nid = 1\naddress = "127.0.0.1"\nport = 5000\n')
    os.chmod(path, 0o600)
    run = subprocess.run([LIMBRIDGE, "--config", path, "--check"], capture_output=True, text=True,
                         timeout=20)
    assert run.returncode == 0, run.stderr
    assert ("brokers 10.0.0.1:1883, broker.plant.example:8883, fd00::3:1885, fd00::4:8883 "
            "(persistent session)") in run.stdout, run.stdout


def test_commands_published_while_the_bridge_is_away_reach_the_device(workdir, cluster, procs):
    sim = Sim(workdir, devices=1, args=["--echo"])
    procs.append(sim)
    consumer = Consumer(cluster[2].mqtt_port, ["away/1/rx", "away/1/status"], "away-consumer")
    procs.append(consumer)
    bridge = Bridge(workdir, cluster_config(cluster, sim.ports, "away"))
    procs.append(bridge)
    bridge.wait_log("connected to broker", 20)
    wait_for("the device connected",
             lambda: any(b'"connected"' in s for s in consumer.on("away/1/status")), 15)
    consumer.client.publish("away/1/tx", lim_frame(3001, 0), 1).wait_for_publish(10)
    explained(lambda: wait_for("the first echo", lambda: len(consumer.on("away/1/rx")) >= 1, 15),
              bridge, cluster)

    assert bridge.stop() == 0  # a clean goodbye: the session stays with the broker
    commands = [lim_frame(3001, seq) for seq in range(1, 21)]
    for c in commands:
        consumer.client.publish("away/1/tx", c, 1).wait_for_publish(10)
    bridge.start()
    explained(lambda: wait_for("the 20 commands echoed", lambda: len(consumer.on("away/1/rx")) >= 21,
                               20), bridge, cluster)
    echoed = [int.from_bytes(f[16:20], "little") for f in consumer.on("away/1/rx")]
    assert sorted(set(echoed)) == list(range(21)), echoed


# Last: it leaves the cluster a node short (restarted on its ports, a node
# could find them taken by then).
def test_a_node_killed_mid_stream_loses_no_frame_and_the_bridge_moves_on(workdir, cluster, procs):
    n1, n2, n3 = cluster
    consumer = Consumer(n3.mqtt_port, ["cl/+/rx", "cl/+/status"], "cl-consumer")
    procs.append(consumer)
    sim = Sim(workdir, devices=2, args=["--send-rate", "200"])
    procs.append(sim)
    bridge = Bridge(workdir, cluster_config(cluster, sim.ports, "cl"))
    procs.append(bridge)
    bridge.wait_log(f"connected to broker 127.0.0.1:{n1.mqtt_port}", 20)
    for dev in (1, 2):
        wait_for(f"device {dev}'s frames at the consumer", lambda: len(consumer.on(f"cl/{dev}/rx")) > 200, 20)
    statuses = {dev: len(consumer.on(f"cl/{dev}/status")) for dev in (1, 2)}

    killed_at = time.monotonic()
    n1.kill()
    # The next node, or the one after it when the next cannot take the
    # session over yet.
    others = [f"connected to broker 127.0.0.1:{n.mqtt_port}" for n in (n2, n3)]
    explained(lambda: wait_for("connected to another node",
                               lambda: any(o in bridge.text() for o in others), FAILOVER_BOUND_S),
              bridge, cluster)
    failover_s = time.monotonic() - killed_at
    print(f"failover from n1: {failover_s:.2f} s")
    print("".join(line for line in bridge.text().splitlines(True) if "broker" in line))
    assert failover_s < FAILOVER_BOUND_S
    # Every retained status again on the new node, for consumers that come
    # later: behind the frames the client library still holds for the
    # broker, which a node still electing its JetStream leaders takes slowly.
    for dev in (1, 2):
        explained(lambda: wait_for(f"device {dev}'s status published again",
                                   lambda: len(consumer.on(f"cl/{dev}/status")) > statuses[dev],
                                   FAILOVER_BOUND_S), bridge, cluster)
    seen = {dev: len(consumer.on(f"cl/{dev}/rx")) for dev in (1, 2)}
    for dev in (1, 2):
        wait_for(f"device {dev}'s frames after the failover",
                 lambda: len(consumer.on(f"cl/{dev}/rx")) > seen[dev] + 200, 20)

    # The devices stop; everything the bridge took from them must come
    # through: the counter in each frame's first parameter runs from 0 with
    # no gap, whatever came twice. A frame that n1 was handing to the
    # consumer when it died comes again after ACK_WAIT_S: a gap may close
    # that late, and the test says so.
    sim.kill()
    time.sleep(3)  # what was in flight is acknowledged or sent again meanwhile

    def missing(dev):
        counters = [int.from_bytes(f[16:20], "little") for f in consumer.on(f"cl/{dev}/rx")]
        return counters, sorted(set(range(max(counters) + 1)) - set(counters))

    gaps = {dev: missing(dev)[1] for dev in (1, 2)}
    if any(gaps.values()):
        deadline = time.monotonic() + ACK_WAIT_S + 10
        while any(missing(dev)[1] for dev in (1, 2)) and time.monotonic() < deadline:
            time.sleep(0.2)
        print(f"frames that came only after ack_wait: {gaps}")
    for dev in (1, 2):
        counters, lost = missing(dev)
        print(f"device {dev}: {len(set(counters))} frames, "
              f"{len(counters) - len(set(counters))} duplicates, {len(lost)} lost")
        assert not lost, f"device {dev}: lost {len(lost)}, the first {lost[:10]}"
    assert bridge.proc.poll() is None

"""limbridge's Sparkplug B payloads, read by a consumer that decodes them with
code that protoc makes here from the bridge's own sparkplug_b.proto.

Run by scripts/test-bridge.sh with the plain mosquitto of test_limbridge.
The bridge is an edge node: births, deaths, data and commands are checked
as a Sparkplug host application would read them. Every wait is bounded.
"""

import importlib
import os
import signal
import subprocess
import sys

import paho.mqtt.client as mqtt
import pytest

from test_limbridge import (LIMBRIDGE, ONE_DEVICE, Bridge, Broker, Sim, Subscriber,  # noqa: F401
                            broker, lim_frame, procs, wait_for, words_of, workdir)

PROTO_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "limbridge")


def built_with_sparkplug():
    run = subprocess.run([LIMBRIDGE, "--version"], capture_output=True, text=True, timeout=20)
    return "Sparkplug B" in run.stdout


pytestmark = pytest.mark.skipif(not built_with_sparkplug(),
                                reason="limbridge was built without Sparkplug B (protobuf-c)")


@pytest.fixture(scope="module")
def spb(workdir):
    """The payload classes, generated from the bridge's .proto into the
    scenario's folder."""
    out = os.path.join(workdir, "spb")
    os.makedirs(out, exist_ok=True)
    subprocess.run(["protoc", f"--proto_path={PROTO_DIR}", f"--python_out={out}",
                    "sparkplug_b.proto"], check=True, timeout=60)
    sys.path.insert(0, out)
    try:
        return importlib.import_module("sparkplug_b_pb2")
    finally:
        sys.path.remove(out)


class Host:
    """A Sparkplug host application's view: every message of the group, decoded
    in the order it came."""

    def __init__(self, spb, port, group):
        self.spb, self.group = spb, group
        self.sub = Subscriber(port, [f"spBv1.0/{group}/#"])

    def messages(self, kind=None, device=None):
        out = []
        for topic, raw, retain in list(self.sub.messages):
            levels = topic.split("/")
            if levels[2] in ("NCMD", "DCMD"):
                continue  # the host's own
            p = self.spb.Payload()
            p.ParseFromString(raw)
            if (kind is None or levels[2] == kind) and (device is None or levels[4:] == [device]):
                out.append((levels[2], levels[4] if len(levels) > 4 else None, p, retain))
        return out

    def wait(self, what, kind, count=1, device=None, seconds=15):
        return wait_for(what, lambda: (lambda m: m if len(m) >= count else None)(
            self.messages(kind, device)), seconds)

    def command(self, kind, node, device, metrics, raw=None):
        """Publishes an NCMD or DCMD: metrics as (name, datatype, field, value)."""
        p = self.spb.Payload()
        p.timestamp = 1
        for name, datatype, field, value in metrics:
            m = p.metrics.add()
            m.name, m.datatype = name, datatype
            setattr(m, field, value)
        topic = f"spBv1.0/{self.group}/{kind}/{node}" + (f"/{device}" if device else "")
        self.sub.publish(topic, raw if raw is not None else p.SerializeToString())

    def cleanup(self):
        self.sub.cleanup()


def metric(payload, name):
    found = [m for m in payload.metrics if m.name == name]
    assert len(found) == 1, (name, payload)
    return found[0]


def node_config(broker_port, devices, group, node, extra=""):
    text = (f"[broker]\nport = {broker_port}\nreconnect_min = 0.2\nreconnect_max = 1\n"
            f"[bridge]\nprefix = \"{group}-raw\"\nstats_interval = 1\npayload = \"sparkplug\"\n"
            f"[sparkplug]\ngroup_id = \"{group}\"\nedge_node_id = \"{node}\"\n{extra}")
    for i, port in enumerate(devices):
        text += f"[[device]]\nid = {i + 1}\naddress = \"127.0.0.1\"\nport = {port}\n"
    return text


def assert_as_a_host_reads_it(host):
    """seq counts every message of the node but NDEATH, from 0 at each
    NBIRTH, wrapping after 255; a device's data comes only between its birth
    and its death, within the node's."""
    expected, born = None, set()
    for kind, device, p, _ in host.messages():
        if kind == "NDEATH":
            assert not p.HasField("seq"), p
            expected, born = None, set()
            continue
        assert p.HasField("seq") and 0 <= p.seq <= 255, p
        if kind == "NBIRTH":
            assert p.seq == 0
            born = set()
        else:
            assert expected is not None and p.seq == expected, (kind, device, p.seq, expected)
        expected = (p.seq + 1) % 256
        if kind == "DBIRTH":
            born.add(device)
        elif kind == "DDEATH":
            assert device in born, (kind, device)
            born.discard(device)
        elif kind == "DDATA":
            assert device in born, (kind, device, p.seq)


def test_edge_node_births_data_commands_and_deaths(workdir, spb, procs):
    broker = Broker(workdir)
    procs.append(broker)
    echo = Sim(workdir, devices=1, args=["--echo"])
    procs.append(echo)
    # Device 2 streams on its own, so that its death comes among its data.
    streaming = Sim(workdir, devices=1, args=["--send-rate", "50"])
    procs.append(streaming)
    host = Host(spb, broker.port, "plant")
    procs.append(host)
    bridge = Bridge(workdir, node_config(broker.port, echo.ports + streaming.ports, "plant", "edge-1"))
    procs.append(bridge)

    # The node's birth, then a birth for each device whose link is up.
    nbirth = host.wait("NBIRTH", "NBIRTH")[0][2]
    bd_seq = metric(nbirth, "bdSeq").long_value
    assert metric(nbirth, "bdSeq").datatype == 4  # Int64
    assert metric(nbirth, "Node Control/Rebirth").boolean_value is False
    assert nbirth.timestamp > 0
    for dev in ("1", "2"):
        dbirth = host.wait(f"DBIRTH of {dev}", "DBIRTH", device=dev)[0][2]
        assert metric(dbirth, "frame").datatype == 17 and metric(dbirth, "type").datatype == 7
    assert all(not m[3] for m in host.messages()), "Sparkplug messages are never retained"

    # Frames by DCMD to the echoing device come back as DDATA, byte for byte;
    # 300 of them wrap seq past 255.
    sent = []
    for seq in range(300):
        frame = lim_frame(3000 + seq % 7, seq, bytes((seq + i) & 0xFF for i in range(seq * 3)))
        sent.append(frame)
        host.command("DCMD", "edge-1", "1", [("frame", 17, "bytes_value", frame)])
    got = host.wait("300 echoes", "DDATA", count=300, device="1", seconds=30)
    assert len(got) == 300
    for want, (_, _, p, _) in zip(sent, got):
        frame = metric(p, "frame").bytes_value
        # The library stamps the route word (2) on its way; the rest is the frame.
        assert len(frame) == len(want) and frame[:8] == want[:8] and frame[12:] == want[12:]
        assert metric(p, "type").int_value == words_of(want)[3]
        assert metric(p, "frame").timestamp == p.timestamp > 0

    # What is no command the bridge acts on is counted and told once; the
    # frame behind it still gets through.
    for _ in range(3):
        host.command("DCMD", "edge-1", "1", [], raw=b"\xff\xff\xff not protobuf")
        host.command("DCMD", "edge-1", "1", [("speed", 9, "float_value", 1.5)])
        host.command("DCMD", "edge-1", "1", [("frame", 17, "bytes_value", b"no LIM frame")])
    marker = lim_frame(3999, 4242)
    host.command("DCMD", "edge-1", "1", [("frame", 17, "bytes_value", marker)])
    host.wait("the marker's echo", "DDATA", count=301, device="1")
    assert metric(host.messages("DDATA", "1")[300][2], "frame").bytes_value[12:] == marker[12:]
    stats = Subscriber(broker.port, ["plant-raw/bridge/stats", "plant-raw/1/stats"])
    procs.append(stats)
    own = stats.wait_json("plant-raw/bridge/stats", "the commands counted",
                          lambda j: j["sparkplug"]["commands_malformed"] == 3 and
                          j["sparkplug"]["commands_unknown"] == 3, 10)
    assert own["sparkplug"]["bd_seq"] == bd_seq and own["sparkplug"]["frames_stale"] == 0
    stats.wait_json("plant-raw/1/stats", "the refused frame metrics",
                    lambda j: j["tx_refused"] == 3 and j["tx_frames"] == 301, 10)
    text = bridge.text()
    assert text.count("no Sparkplug B payload") == 1 and text.count("without a metric") == 1

    # A device whose link goes: its death, after its data (the order is
    # checked below, as a host would read it).
    host.wait("device 2's data", "DDATA", count=20, device="2")
    streaming.kill()
    host.wait("DDEATH of 2", "DDEATH", device="2")
    assert host.messages(device="2")[-1][0] == "DDEATH"
    assert not host.messages("DDEATH", "1")

    # A rebirth asked for: the node's birth with the same bdSeq and seq 0,
    # then births of the devices that are up only.
    births = len(host.messages("DBIRTH", "1"))
    host.command("NCMD", "edge-1", None, [("Node Control/Rebirth", 11, "boolean_value", True)])
    again = host.wait("the second NBIRTH", "NBIRTH", count=2)[1][2]
    assert metric(again, "bdSeq").long_value == bd_seq and again.seq == 0
    host.wait("DBIRTH of 1 again", "DBIRTH", count=births + 1, device="1")
    assert len(host.messages("DBIRTH", "2")) == 1
    assert_as_a_host_reads_it(host)

    # The broker drops the bridge for another client with its id: the will of
    # the session goes out, and the next session has the next bdSeq in its
    # birth and in the will it leaves, which goes out when the bridge dies.
    intruder = mqtt.Client(client_id="limbridge")
    intruder.connect("127.0.0.1", broker.port, 30)
    intruder.loop(1)
    first = host.wait("NDEATH of the first session", "NDEATH")[0][2]
    assert metric(first, "bdSeq").long_value == bd_seq
    third = host.wait("NBIRTH of the next session", "NBIRTH", count=3)[2][2]
    intruder.disconnect()
    assert metric(third, "bdSeq").long_value == (bd_seq + 1) % 256 and third.seq == 0
    host.wait("DBIRTH of 1 in the next session", "DBIRTH", count=births + 2, device="1")
    bridge.stop(signal.SIGKILL)
    death = host.wait("NDEATH by the will", "NDEATH", count=2)[1][2]
    assert metric(death, "bdSeq").long_value == (bd_seq + 1) % 256
    assert_as_a_host_reads_it(host)


def test_clean_stop_publishes_the_node_death(workdir, broker, spb, procs):
    sim = Sim(workdir, devices=1)
    procs.append(sim)
    host = Host(spb, broker.port, "stop")
    procs.append(host)
    bridge = Bridge(workdir, node_config(broker.port, sim.ports, "stop", "edge-2"))
    procs.append(bridge)
    birth = host.wait("NBIRTH", "NBIRTH")[0][2]
    host.wait("DBIRTH", "DBIRTH", device="1")
    assert bridge.stop(signal.SIGTERM) == 0
    death = host.wait("NDEATH after SIGTERM", "NDEATH", seconds=5)[0][2]
    assert metric(death, "bdSeq").long_value == metric(birth, "bdSeq").long_value
    # No raw topics beside the Sparkplug ones.
    raw = Subscriber(broker.port, ["stop-raw/+/status", "stop-raw/bridge/status"])
    procs.append(raw)
    assert not wait_for_nothing(raw)


def wait_for_nothing(sub, seconds=0.5):
    """What a subscriber gets in a short while: retained messages come at once."""
    try:
        return wait_for("a message", lambda: sub.messages, seconds)
    except AssertionError:
        return []


SPARKPLUG = '[bridge]\npayload = "sparkplug"\n'
WRONG_SPARKPLUG = [
    # (what, text, line, reason)
    ("no group", SPARKPLUG + ONE_DEVICE, 2, "needs 'group_id'"),
    ("a group of two levels", SPARKPLUG + '[sparkplug]\ngroup_id = "a/b"\n' + ONE_DEVICE, 4,
     "'group_id' must be one topic level"),
    ("a wildcard in the node", SPARKPLUG + '[sparkplug]\ngroup_id = "g"\nedge_node_id = "n+"\n' +
     ONE_DEVICE, 5, "'edge_node_id' must be one topic level"),
    ("the client id as the node", '[broker]\nclient_id = "a/b"\n' + SPARKPLUG +
     '[sparkplug]\ngroup_id = "g"\n' + ONE_DEVICE, 4, "the client id must be one topic level"),
    ("a persistent session", '[broker]\npersistent_session = true\n' + SPARKPLUG +
     '[sparkplug]\ngroup_id = "g"\n' + ONE_DEVICE, 4, "needs a clean session"),
    ("[sparkplug] without the mode", '[sparkplug]\ngroup_id = "g"\n' + ONE_DEVICE, 1,
     "only with payload = \"sparkplug\""),
    ("another payload", '[bridge]\npayload = "json"\n' + ONE_DEVICE, 2,
     "'payload' must be \"raw\" or \"sparkplug\""),
]


@pytest.mark.parametrize("what,text,line,reason", WRONG_SPARKPLUG, ids=[c[0] for c in WRONG_SPARKPLUG])
def test_wrong_sparkplug_configuration(workdir, what, text, line, reason):
    path = os.path.join(workdir, f"wrong-spb-{what.replace(' ', '-')}.toml")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    run = subprocess.run([LIMBRIDGE, "--config", path, "--check"], capture_output=True, text=True,
                         timeout=20)
    assert run.returncode == 2, run.stderr
    assert f"{path}:{line}: " in run.stderr and reason in run.stderr, run.stderr

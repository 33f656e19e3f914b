"""limbridge against a real broker: Debian's mosquitto on loopback.

Run by scripts/test-bridge.sh (pytest, with LIMBRIDGE and LIMSIM naming the
binaries). One module fixture starts the plain broker; the TLS scenario starts
its own broker with a certificate and a password file made here. Every wait
is bounded; everything listens on 127.0.0.1 only.
"""

import datetime
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import paho.mqtt.client as mqtt
import pytest

LIMBRIDGE = os.environ.get("LIMBRIDGE", "build/release/tools/limbridge/limbridge")
LIMSIM = os.environ.get("LIMSIM", "build/release/tools/limsim")
MAGIC = 0xF5EC96A5
RUNNING_AS_ROOT = os.geteuid() == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"not within {seconds} s: {what}")


def lim_frame(type_, seq, body=b""):
    words = [MAGIC, 0x01000000, 0, type_, seq, 0, 0, 0, 40 + len(body), 0]
    check = 0
    for i in (0, 1, 3, 4, 5, 6, 7, 8):
        check ^= words[i]
    words[9] = check
    return struct.pack("<10I", *words) + body


def words_of(frame):
    return struct.unpack_from("<10I", frame)


class Broker:
    """One mosquitto process on a port of its own; restartable on that port."""

    def __init__(self, workdir, extra="", port=None):
        self.port = port or free_port()
        self.conf = os.path.join(workdir, f"mosquitto-{self.port}.conf")
        self.log = os.path.join(workdir, f"mosquitto-{self.port}.log")
        with open(self.conf, "w") as f:
            # Run as root, mosquitto would become user mosquitto, who cannot
            # read the test's files.
            if RUNNING_AS_ROOT:
                f.write("user root\n")
            f.write("persistence false\n")
            f.write(extra or f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf],
                                     stdout=open(self.log, "a"), stderr=subprocess.STDOUT)

        def listening():
            assert self.proc.poll() is None, open(self.log).read()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False

        wait_for(f"mosquitto on port {self.port}", listening, 10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    cleanup = stop


class Subscriber:
    """A paho client that keeps every message it gets, in order."""

    def __init__(self, port, topics, qos=1, **tls):
        self.messages = []
        self.client = mqtt.Client(client_id=f"test-{os.getpid()}-{time.monotonic_ns()}")
        if tls:
            self.client.username_pw_set(tls["username"], tls["password"])
            self.client.tls_set(ca_certs=tls["ca"])
        self.client.on_message = lambda c, u, m: self.messages.append((m.topic, m.payload, m.retain))
        self.client.on_connect = lambda c, u, f, rc: [c.subscribe(t, qos) for t in topics]
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()

    def on(self, topic):
        return [m for m in self.messages if m[0] == topic]

    def last_json(self, topic):
        got = self.on(topic)
        return json.loads(got[-1][1]) if got else None

    def wait_json(self, topic, what, predicate, seconds):
        return wait_for(what, lambda: (lambda j: j if j is not None and predicate(j) else None)(
            self.last_json(topic)), seconds)

    def publish(self, topic, payload, qos=1):
        self.client.publish(topic, payload, qos).wait_for_publish()

    def cleanup(self):
        self.client.loop_stop()
        self.client.disconnect()


class Sim:
    """limsim devices; restartable on the same ports."""

    def __init__(self, workdir, devices=1, ports=None, args=()):
        self.workdir, self.devices, self.args = workdir, devices, list(args)
        self.ports = ports
        self.proc = None
        self.start()

    def start(self):
        port_file = os.path.join(self.workdir, f"ports-{time.monotonic_ns()}")
        cmd = [LIMSIM, "--quiet", "--devices", str(self.devices), "--port-file", port_file]
        if self.ports:
            cmd += ["--port", str(self.ports[0])]
        self.proc = subprocess.Popen(cmd + self.args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def ports():
            assert self.proc.poll() is None, "limsim ended"
            if os.path.exists(port_file):
                lines = open(port_file).read().split()
                if len(lines) == self.devices:
                    return [int(p) for p in lines]
            return None

        self.ports = wait_for("limsim's ports", ports, 10)

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def cleanup(self):
        if self.proc.poll() is None:
            self.kill()


class Bridge:
    count = 0

    def __init__(self, workdir, config, name="bridge"):
        Bridge.count += 1
        name = f"{name}-{Bridge.count}"
        self.path = os.path.join(workdir, f"{name}.toml")
        self.log = os.path.join(workdir, f"{name}.log")
        with open(self.path, "w") as f:
            f.write(config)
        os.chmod(self.path, 0o600)
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([LIMBRIDGE, "--config", self.path],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log, "a"))

    def text(self):
        return open(self.log).read()

    def wait_log(self, fragment, seconds=15):
        def seen():
            assert self.proc.poll() is None, self.text()
            return fragment in self.text()
        wait_for(f"'{fragment}' in the bridge's log", seen, seconds)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(15)

    def cleanup(self):
        self.stop(signal.SIGKILL)


def config(broker_port, devices, prefix="t", broker_extra="", bridge_extra=""):
    text = (f"[broker]\nport = {broker_port}\nreconnect_min = 0.2\nreconnect_max = 1\n"
            f"{broker_extra}\n[bridge]\nprefix = \"{prefix}\"\nstats_interval = 1\n{bridge_extra}\n")
    for i, port in enumerate(devices):
        text += f"[[device]]\nid = {i + 1}\naddress = \"127.0.0.1\"\nport = {port}\n"
    return text


@pytest.fixture(scope="module")
def workdir():
    d = tempfile.mkdtemp(prefix="limbridge-test-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def broker(workdir):
    b = Broker(workdir)
    yield b
    b.stop()


SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:")


@pytest.fixture
def procs():
    """What a scenario starts, ended whatever happens to the scenario; a
    sanitizer build's report in a bridge's log fails the scenario."""
    started = []
    yield started
    for p in reversed(started):
        try:
            p.cleanup()
        except Exception:
            pass
    for p in started:
        if isinstance(p, Bridge):
            text = p.text()
            assert not any(r in text for r in SANITIZER_REPORTS), text


def test_frames_both_ways_whole_and_in_order_and_only_lim_frames_on_tx(workdir, broker, procs):
    sim = Sim(workdir, devices=2, args=["--echo"])
    procs.append(sim)
    bridge = Bridge(workdir, config(broker.port, sim.ports, prefix="order",
                                    bridge_extra="rx_qos = 1\ntx_qos = 1"))
    procs.append(bridge)
    sub = Subscriber(broker.port, ["order/+/rx", "order/+/status", "order/+/stats"])
    procs.append(sub)
    for dev in (1, 2):
        sub.wait_json(f"order/{dev}/status", "connected", lambda j: j["state"] == "connected", 15)
    sent = {1: [], 2: []}
    for seq in range(300):
        for dev in (1, 2):
            frame = lim_frame(3000 + dev, seq, bytes((seq + i) & 0xFF for i in range((seq * 7) % 900)))
            sent[dev].append(frame)
            sub.client.publish(f"order/{dev}/tx", frame, 1)
    for dev in (1, 2):
        wait_for(f"device {dev}'s 300 echoes", lambda: len(sub.on(f"order/{dev}/rx")) >= 300, 30)
        got = [m[1] for m in sub.on(f"order/{dev}/rx")]
        assert len(got) == 300
        for want, frame in zip(sent[dev], got):
            # The library stamps the route word (2) on its way; the rest is the frame.
            assert len(frame) == len(want)
            assert frame[:8] == want[:8] and frame[12:] == want[12:]

    # Not LIM frames, and a frame on a topic nobody configured: none reaches
    # the device, so the marker behind them is the next echo.
    bad = [b"hello", b"", lim_frame(3000, 1)[:39], b"\0" * 40, lim_frame(3000, 2, b"xy")[:-1],
           lim_frame(3000, 3, b"x") + b"more"]
    for payload in bad:
        sub.publish("order/1/tx", payload)
    sub.publish("order/7/tx", lim_frame(3000, 77))
    marker = lim_frame(3999, 4242)
    sub.publish("order/1/tx", marker)
    wait_for("the marker's echo", lambda: len(sub.on("order/1/rx")) >= 301, 15)
    assert sub.on("order/1/rx")[300][1][12:] == marker[12:]
    assert len(sub.on("order/1/rx")) == 301
    sub.wait_json("order/1/stats", "tx_refused counted",
                  lambda j: j["tx_refused"] == len(bad) and j["tx_frames"] == 301, 10)
    assert "refused, not sent" in bridge.text()

    # The library's counters beside the bridge's add up with what went each
    # way: the echoing device sent back exactly what the test sent it.
    sent[1].append(marker)
    for dev in (1, 2):
        frames, size = len(sent[dev]), sum(map(len, sent[dev]))
        stats = sub.wait_json(f"order/{dev}/stats", f"device {dev}'s library counters settled",
                              lambda j: j.get("library", {}).get("frames_delivered") == frames and
                              j["library"]["frames_written"] == frames, 10)
        lib = stats["library"]
        assert lib["link_up"] is True and lib["connections"] == 1, lib
        for way in ("received", "delivered", "accepted", "written"):
            assert (lib[f"frames_{way}"], lib[f"bytes_{way}"]) == (frames, size), (way, lib)
        assert (stats["rx_frames"], stats["rx_bytes"]) == (frames, size)
        assert (stats["tx_frames"], stats["tx_bytes"]) == (frames, size)
        assert not [k for k, v in lib.items() if k.startswith(("dropped_", "waiting_")) and v], lib
        assert lib["resets_silence"] == lib["resets_write_failed"] == 0, lib


def test_status_is_retained_and_follows_a_device_killed_and_restarted(workdir, broker, procs):
    sim = Sim(workdir, devices=1)
    procs.append(sim)
    bridge = Bridge(workdir, config(broker.port, sim.ports, prefix="st"))
    procs.append(bridge)
    early = Subscriber(broker.port, ["st/1/status"])
    procs.append(early)
    early.wait_json("st/1/status", "connected", lambda j: j["state"] == "connected", 15)
    # A consumer that starts late still learns where the device stands.
    late = Subscriber(broker.port, ["st/1/status"])
    procs.append(late)
    status = late.wait_json("st/1/status", "a retained status", lambda j: True, 10)
    assert late.on("st/1/status")[0][2], "the status is not retained"
    assert status["state"] == "connected" and status["port"] == sim.ports[0]
    assert set(status) >= {"state", "code", "address", "port", "time"}

    # The library's lines are in the bridge's log, with their level and device.
    bridge.wait_log(f"limbridge: info: device 1 (127.0.0.1:{sim.ports[0]}): connect to server[127.0.0.1]")
    sim.kill()
    late.wait_json("st/1/status", "disconnected", lambda j: j["state"] == "disconnected", 15)
    bridge.wait_log(f"limbridge: warning: device 1 (127.0.0.1:{sim.ports[0]}): lost connect")
    # The attempts that follow are refused, and the status says so in words.
    refused = late.wait_json("st/1/status", "the cause of the failed attempts",
                             lambda j: j.get("last_failure") == "refused", 15)
    assert refused["state"] == "disconnected" and refused["last_failure_time"].endswith("Z")
    sim.start()
    late.wait_json("st/1/status", "connected again",
                   lambda j: j["state"] == "connected" and j["code"] == 2001, 40)
    assert bridge.proc.poll() is None


def test_last_will_shows_a_killed_bridge_offline_and_sigterm_stops_cleanly(workdir, broker, procs):
    sim = Sim(workdir, devices=1)
    procs.append(sim)
    bridge = Bridge(workdir, config(broker.port, sim.ports, prefix="will"))
    procs.append(bridge)
    sub = Subscriber(broker.port, ["will/bridge/status", "will/1/status"])
    procs.append(sub)
    wait_for("online", lambda: [m[1] for m in sub.on("will/bridge/status")][-1:] == [b"online"], 15)
    bridge.stop(signal.SIGKILL)
    wait_for("offline by the last will",
             lambda: [m[1] for m in sub.on("will/bridge/status")][-1:] == [b"offline"], 15)

    bridge.start()
    wait_for("online again", lambda: [m[1] for m in sub.on("will/bridge/status")][-1:] == [b"online"], 15)
    sub.wait_json("will/1/status", "connected", lambda j: j["state"] == "connected", 15)
    started = time.monotonic()
    assert bridge.stop(signal.SIGTERM) == 0
    assert time.monotonic() - started < 10
    assert "stopping" in bridge.text()
    wait_for("offline after SIGTERM",
             lambda: [m[1] for m in sub.on("will/bridge/status")][-1:] == [b"offline"], 5)
    sub.wait_json("will/1/status", "closed", lambda j: j["state"] == "closed", 5)


def test_broker_restart_loses_no_status_and_the_queue_stays_bounded(workdir, procs):
    broker = Broker(workdir)
    procs.append(broker)
    sim = Sim(workdir, devices=2, args=["--send-rate", "400", "--send-size", "100"])
    procs.append(sim)
    bridge = Bridge(workdir, config(broker.port, sim.ports, prefix="rs",
                                    bridge_extra="queue_messages = 50"))
    procs.append(bridge)
    bridge.wait_log("connected to broker")
    bridge.wait_log("device 2 (127.0.0.1")

    broker.stop()  # no persistence: its retained messages go with it
    time.sleep(1)  # frames pile up meanwhile: 800 a second against a bound of 50
    broker.start()
    sub = Subscriber(broker.port, ["rs/+/status", "rs/bridge/status", "rs/bridge/stats"])
    procs.append(sub)
    for dev in (1, 2):
        sub.wait_json(f"rs/{dev}/status", f"device {dev}'s status back",
                      lambda j: j["state"] == "connected", 15)
    wait_for("bridge online", lambda: [m[1] for m in sub.on("rs/bridge/status")][-1:] == [b"online"], 15)
    # Stats made while the broker was away wait in the queue too: the one to
    # read is from after the reconnection.
    stats = sub.wait_json("rs/bridge/stats", "drops counted",
                          lambda j: j["broker_connects"] >= 2 and j["dropped"] > 0, 10)
    assert stats["queue_messages"] <= 50
    assert "library" not in stats, "discovery's counters without discovery"
    assert bridge.proc.poll() is None


ONE_DEVICE = '[[device]]\nid = 1\naddress = "127.0.0.1"\nport = 5000\n'
WRONG_CONFIGS = [
    # (what, text, line, reason)
    ("unknown key", '[broker]\nport = 1883\nhots = "x"\n', 3, "unknown key 'hots'"),
    ("bad address", '[[device]]\nid = 1\naddress = "10.0.0"\nport = 5000\n', 3,
     "is not a dotted IPv4 address"),
    ("duplicate id", '[[device]]\nid = 1\naddress = "127.0.0.1"\nport = 5000\n\n'
     '[[device]]\nid = 1\naddress = "127.0.0.1"\nport = 5001\n', 7, "duplicate device id 1"),
    ("syntax", '[bridge]\nprefix = \n', 2, ""),
    ("wrong type", '[bridge]\nrx_qos = 2\n', 2, "'rx_qos' must be an integer from 0 to 1"),
    ("wildcard prefix", '[bridge]\nprefix = "a/#"\n', 2, "'prefix'"),
    ("missing password file", '[broker]\nusername = "u"\npassword_file = "/nonexistent/pw"\n'
     'allow_password_without_tls = true\n', 3, "cannot read"),
    # A password goes in clear text over plain MQTT: only when the file says so.
    ("password without TLS", '[broker]\nusername = "u"\npassword = "p"\n', 3, "clear text"),
    ("password file without TLS", '[broker]\nusername = "u"\npassword_file = "/etc/hostname"\n',
     3, "allow_password_without_tls"),
    # What the TOML parser would recurse into without end.
    ("dotted key 50 000 deep", "a" + ".a" * 50000 + " = 1\n", 1, "nested too deep"),
    ("table header 50 000 deep", "[" + "a." * 50000 + "a]\n", 1, "nested too deep"),
    # Topic levels as MQTT takes them.
    ("control character in a name", ONE_DEVICE + 'name = "press\\u0007"\n', 5,
     "control character"),
    ("prefix of 70 000 bytes", '[bridge]\nprefix = "' + "p" * 70000 + '"\n', 2, "65535 bytes"),
    ("client id of 70 000 bytes", '[broker]\nclient_id = "' + "c" * 70000 + '"\n', 2,
     "65535 bytes"),
    ("prefix with a leading $", '[bridge]\nprefix = "$SYS/lim"\n', 2, "'$'"),
    # The line that helps: the first device of a duplicate, the address's own.
    ("duplicate topic name", ONE_DEVICE + 'name = "press"\n\n[[device]]\nid = 2\n'
     'address = "127.0.0.1"\nport = 5001\nname = "press"\n', 11,
     "duplicate topic name 'press' (first at line 5)"),
    ("unquoted address", '[[device]]\nid = 1\naddress = 127.0.0.1\nport = 5000\n', 3,
     "addresses are strings"),
    ("address as a number", '[[device]]\nid = 1\naddress = 10\nport = 5000\n', 3,
     "addresses are strings"),
    # A cluster's nodes.
    ("brokers beside host", '[broker]\nhost = "a"\nbrokers = ["b:1883"]\n', 3,
     "'brokers' and 'host' exclude each other"),
    ("no broker in the list", '[broker]\nbrokers = []\n', 2, "must be a list"),
    ("a node's port out of range", '[broker]\nbrokers = ["127.0.0.1:1883", "127.0.0.1:70000"]\n', 2,
     "the port must be from 1 to 65535"),
    ("a node named twice", '[broker]\nbrokers = ["h:1883", "h"]\n', 2, "'h' is named twice"),
    ("unknown form of tx subscription", '[bridge]\ntx_subscription = "all"\n', 2,
     "'tx_subscription' must be \"per_device\" (the default) or \"wildcard\""),
    ("tx subscription as a flag", '[bridge]\ntx_subscription = true\n', 2,
     "'tx_subscription' must be a string"),
    ("two devices on one address and port", ONE_DEVICE + '\n[[device]]\nid = 2\n'
     'address = "127.0.0.1"\nport = 5000\n', 8, "the address and port of device 1 (line 1)"),
]


@pytest.mark.parametrize("what,text,line,reason", WRONG_CONFIGS, ids=[c[0] for c in WRONG_CONFIGS])
def test_wrong_configuration_fails_at_start_with_its_line(workdir, what, text, line, reason):
    path = os.path.join(workdir, f"wrong-{what.replace(' ', '-')}.toml")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    for check in ([], ["--check"]):
        run = subprocess.run([LIMBRIDGE, "--config", path, *check], capture_output=True, text=True,
                             timeout=20)
        assert run.returncode == 2, run.stderr
        assert f"{path}:{line}: " in run.stderr and reason in run.stderr, run.stderr[:2000]


def test_files_that_are_no_configuration(workdir):
    """What is no regular file, or too big to be a configuration, is refused
    before it is read; so is a password file that is none, or empty."""
    big = os.path.join(workdir, "big.toml")
    with open(big, "w") as f:
        f.truncate(300 << 20)  # sparse: costs no disk
    os.chmod(big, 0o600)
    empty = os.path.join(workdir, "empty.password")
    open(empty, "w").close()
    os.chmod(empty, 0o600)
    cases = [("/dev/zero", "/dev/zero: not a regular file"),
             (workdir, f"{workdir}: not a regular file"),
             (big, f"{big}: larger than")]
    for secret, reason in (("/dev/zero", "is not a regular file"), (workdir, "is not a regular file"),
                           (empty, "is empty")):
        path = os.path.join(workdir, f"pw-{len(cases)}.toml")
        with open(path, "w") as f:
            f.write(f'[broker]\nusername = "u"\npassword_file = "{secret}"\n'
                    'allow_password_without_tls = true\n'
                    '[[device]]\nid = 1\naddress = "127.0.0.1"\nport = 5000\n')
        os.chmod(path, 0o600)
        cases.append((path, f"{path}:3: 'password_file': '{secret}' {reason}"))
    for path, reason in cases:
        run = subprocess.run([LIMBRIDGE, "--config", path, "--check"], capture_output=True,
                             text=True, timeout=20)
        assert run.returncode == 2 and reason in run.stderr, (path, run.stderr)


def test_unreadable_and_world_readable_configuration(workdir):
    run = subprocess.run([LIMBRIDGE, "--config", os.path.join(workdir, "absent.toml")],
                         capture_output=True, text=True, timeout=10)
    assert run.returncode == 2 and "absent.toml: cannot read: No such file" in run.stderr
    path = os.path.join(workdir, "open.toml")
    with open(path, "w") as f:
        f.write('[[device]]\nid = 1\naddress = "127.0.0.1"\nport = 5000\n')
    os.chmod(path, 0o644)
    run = subprocess.run([LIMBRIDGE, "--config", path, "--check"], capture_output=True, text=True,
                         timeout=10)
    assert run.returncode == 0 and "readable by every user" in run.stderr
    os.chmod(path, 0o600)
    run = subprocess.run([LIMBRIDGE, "--config", path, "--check"], capture_output=True, text=True,
                         timeout=10)
    assert run.returncode == 0 and run.stderr == ""
    # The same for a password file.
    secret = os.path.join(workdir, "open.password")
    with open(secret, "w") as f:
        f.write("pw\n")
    os.chmod(secret, 0o644)
    with open(path, "w") as f:
        f.write(f'[broker]\nusername = "u"\npassword_file = "{secret}"\n'
                'allow_password_without_tls = true\n'
                '[[device]]\nid = 1\naddress = "127.0.0.1"\nport = 5000\n')
    run = subprocess.run([LIMBRIDGE, "--config", path, "--check"], capture_output=True, text=True,
                         timeout=10)
    assert run.returncode == 0 and "open.password: the broker's password is readable" in run.stderr


def make_tls_material(d):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    ca_key, ca, key, csr, cert = (os.path.join(d, n) for n in ("ca.key", "ca.crt", "srv.key",
                                                               "srv.csr", "srv.crt"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=limbridge test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
            "/CN=127.0.0.1")
    ext = os.path.join(d, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
    passwords = os.path.join(d, "passwords")
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "bridge", "s3cret-for-test"],
                   check=True, capture_output=True, timeout=30)
    os.chmod(passwords, 0o600)
    return ca, cert, key, passwords


def expired_certificate(d, ca, key):
    """The broker's certificate as make_tls_material signs it, valid until
    two days ago."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import NameOID

    def load_key(path):
        return serialization.load_pem_private_key(open(path, "rb").read(), None)

    issuer = x509.load_pem_x509_certificate(open(ca, "rb").read())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(issuer.subject).public_key(load_key(key).public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=3))
            .not_valid_after(now - datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(load_key(os.path.join(d, "ca.key")), hashes.SHA256()))
    path = os.path.join(d, "expired.crt")
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return path


def test_tls_and_password_required_when_configured(workdir, procs):
    d = os.path.join(workdir, "tls")
    os.mkdir(d)
    ca, cert, key, passwords = make_tls_material(d)
    port = free_port()
    broker = Broker(d, port=port, extra=(
        f"listener {port} 127.0.0.1\nallow_anonymous false\npassword_file {passwords}\n"
        f"cafile {ca}\ncertfile {cert}\nkeyfile {key}\n"))
    procs.append(broker)

    def sub_exit(*args):
        return subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "x",
                               "-C", "1", "-W", "3", *args], capture_output=True,
                              timeout=15).returncode

    assert sub_exit() != 0, "plain MQTT got through to the TLS listener"
    assert sub_exit("--cafile", ca) != 0, "no password, yet accepted"
    assert sub_exit("--cafile", ca, "-u", "bridge", "-P", "wrong") != 0, "a wrong password accepted"

    sim = Sim(workdir, devices=1)
    procs.append(sim)
    secret = os.path.join(d, "bridge.password")
    with open(secret, "w") as f:
        f.write("s3cret-for-test\n")
    os.chmod(secret, 0o600)
    bridge = Bridge(d, config(port, sim.ports, prefix="sec", broker_extra=(
        f'username = "bridge"\npassword_file = "{secret}"\nca_file = "{ca}"')))
    procs.append(bridge)
    bridge.wait_log("connected to broker")
    sub = Subscriber(port, ["sec/#"], username="bridge", password="s3cret-for-test", ca=ca)
    procs.append(sub)
    wait_for("online over TLS", lambda: [m[1] for m in sub.on("sec/bridge/status")][-1:] == [b"online"], 15)
    sub.wait_json("sec/1/status", "device status over TLS", lambda j: j["state"] == "connected", 15)
    assert "s3cret" not in bridge.text()

    # The same bridge without the password is turned away, and says so.
    with open(secret, "w") as f:
        f.write("not-the-password\n")
    refused = Bridge(d, open(bridge.path).read(), name="refused")
    procs.append(refused)
    refused.wait_log("refused the connection")

    # Certificates the bridge does not take: each named in its log at once,
    # not as a broker that never answered.
    other_ca = os.path.join(d, "other-ca.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    os.path.join(d, "other-ca.key"), "-out", other_ca, "-days", "2", "-subj",
                    "/CN=127.0.0.1"], check=True, capture_output=True, timeout=60)
    plain = Broker(d)
    procs.append(plain)
    expired_port = free_port()
    expired = Broker(d, port=expired_port, extra=(
        f"listener {expired_port} 127.0.0.1\nallow_anonymous false\npassword_file {passwords}\n"
        f"cafile {ca}\ncertfile {expired_certificate(d, ca, key)}\nkeyfile {key}\n"))
    procs.append(expired)
    for what, to, extra, reason in (
            ("expired", expired_port, f'ca_file = "{ca}"',
             "certificate verify failed: certificate has expired"),
            ("unknown CA", port, f'ca_file = "{other_ca}"',
             "certificate verify failed: self-signed certificate"),
            ("wrong name", port, f'host = "localhost"\nca_file = "{ca}"',
             "certificate verify failed: wrong name"),
            ("no TLS on the broker", plain.port, f'ca_file = "{ca}"', "TLS failed")):
        b = Bridge(d, config(to, sim.ports, prefix="sec", broker_extra=(
            f'username = "bridge"\npassword_file = "{secret}"\n{extra}')), name=what.replace(" ", "-"))
        procs.append(b)
        b.wait_log(reason, seconds=10)
        assert "no answer within" not in b.text(), b.text()


def test_example_configuration_is_valid(workdir):
    example = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "limbridge",
                           "limbridge.example.toml")
    path = os.path.join(workdir, "example.toml")
    shutil.copy(example, path)
    os.chmod(path, 0o600)
    run = subprocess.run([LIMBRIDGE, "--config", path, "--check"], capture_output=True, text=True,
                         timeout=10)
    assert run.returncode == 0 and "2 device(s)" in run.stdout, run.stderr


def loopback_only():
    return os.environ.get("LIMBRIDGE_LOOPBACK_ONLY") == "1" or os.listdir("/sys/class/net") == ["lo"]


@pytest.mark.skipif(not loopback_only(),
                    reason="discovery sends multicast: only in a network namespace with nothing "
                           "but loopback (scripts/test-bridge.sh makes one as root)")
def test_discovery_announcements_decoded_and_raw(workdir, broker, procs):
    sim = Sim(workdir, devices=2, args=["--discovery", "127.0.0.1"])
    procs.append(sim)
    sub = Subscriber(broker.port, ["disc/discovery"])
    procs.append(sub)
    bridge = Bridge(workdir, config(broker.port, sim.ports, prefix="disc",
                                    bridge_extra="discovery = true\ndiscovery_interval = 1"))
    procs.append(bridge)

    def announced():
        ports = set()
        for _, payload, _ in sub.on("disc/discovery"):
            j = json.loads(payload)
            a = j.get("announcement")
            raw = bytes.fromhex(j["frame"])
            assert len(raw) == j["length"] and words_of(raw)[0] == MAGIC
            if a and a["address"] == "127.0.0.1" and a["count"] == 2 and j["type"] == 101:
                # The decoded announcement is what the raw frame says.
                assert words_of(raw)[5] == a["port"] and words_of(raw)[6] == a["index"]
                ports.add(a["port"])
        return ports == set(sim.ports)

    wait_for("both devices' announcements", announced, 20)
    # Discovery's own counters: every frame heard is delivered to the bridge,
    # which counts each one in discovery_frames (the two read a moment apart:
    # a message made between two bursts shows them equal).
    stats_sub = Subscriber(broker.port, ["disc/bridge/stats"])
    procs.append(stats_sub)
    stats = stats_sub.wait_json("disc/bridge/stats", "discovery's counters, settled",
                                lambda j: "library" in j and
                                j["library"]["frames_delivered"] == j["discovery_frames"], 15)
    lib = stats["library"]
    assert lib["frames_received"] == lib["frames_delivered"] + lib["frames_dropped"] + lib["frames_waiting"]
    assert lib["frames_dropped"] == lib["malformed"] == lib["receive_errors"] == 0, lib
    assert lib["datagrams_received"] > 0 and lib["frames_delivered"] > 0 and lib["moves"] >= 1, lib


def test_a_retained_tx_message_is_never_a_command(workdir, broker, procs):
    """The broker offers a retained message at every new subscription: a
    retained frame on a tx topic would reach the device again at every
    reconnection and restart. It reaches it never, counted and told once."""
    sim = Sim(workdir, devices=1, args=["--echo"])
    procs.append(sim)
    sub = Subscriber(broker.port, ["ret/1/rx", "ret/1/stats"])
    procs.append(sub)
    sub.client.publish("ret/1/tx", lim_frame(3000, 1), 1, retain=True).wait_for_publish()
    try:
        bridge = Bridge(workdir, config(broker.port, sim.ports, prefix="ret",
                                        broker_extra='client_id = "ret-bridge"'))
        procs.append(bridge)
        sub.wait_json("ret/1/stats", "the retained message counted",
                      lambda j: j.get("tx_retained") == 1, 15)
        # Another client with the bridge's client id takes its session: the
        # bridge reconnects and subscribes again.
        thief = mqtt.Client(client_id="ret-bridge")
        thief.connect("127.0.0.1", broker.port, 30)
        thief.loop(1)
        thief.disconnect()
        wait_for("a second session", lambda: bridge.text().count("connected to broker") >= 2, 15)
        sub.wait_json("ret/1/stats", "counted again", lambda j: j.get("tx_retained") == 2, 15)
        assert bridge.stop() == 0
        bridge.start()
        wait_for("a new run's session", lambda: bridge.text().count("connected to broker") >= 3, 15)
        sub.wait_json("ret/1/stats", "counted by the new run",
                      lambda j: j.get("tx_retained") == 1 and j["tx_frames"] == 0, 15)
        # A command as meant, behind it: the device's first and only echo.
        marker = lim_frame(3999, 4242)
        sub.publish("ret/1/tx", marker)
        wait_for("the marker's echo", lambda: sub.on("ret/1/rx"), 15)
        time.sleep(0.3)
        assert [m[1][12:] for m in sub.on("ret/1/rx")] == [marker[12:]]
        assert bridge.text().count("a retained message is no command") == 2, bridge.text()
    finally:
        sub.client.publish("ret/1/tx", b"", 1, retain=True).wait_for_publish()


def test_commands_through_one_wildcard_subscription(workdir, broker, procs):
    """tx_subscription = "wildcard": PREFIX/+/tx carries every device's
    commands, a topic of no device is counted, and a persistent session kept
    from a run with the other form does not hand a device a command twice."""
    sim = Sim(workdir, devices=2, args=["--echo"])
    procs.append(sim)
    sub = Subscriber(broker.port, ["wild/+/rx", "wild/bridge/stats"])
    procs.append(sub)
    text = config(broker.port, sim.ports, prefix="wild",
                  broker_extra='client_id = "wild-bridge"\npersistent_session = true')
    text = text.replace('port = %d\n' % sim.ports[0], 'port = %d\nname = "press"\n' % sim.ports[0])
    echoes = {"press": [], "2": []}

    def run(form, seq):
        bridge = Bridge(workdir, text.replace("[bridge]\n", f'[bridge]\ntx_subscription = "{form}"\n'))
        procs.append(bridge)
        bridge.wait_log("connected to broker", 15)
        # Commands go out once the device's link is up: its first echo.
        for name in echoes:
            wait_for(f"{form}: {name}'s echo", lambda: (
                sub.publish(f"wild/{name}/tx", lim_frame(3001, seq)) or
                [m for m in sub.on(f"wild/{name}/rx") if words_of(m[1])[4] == seq]), 15)
            sub.publish(f"wild/{name}/tx", lim_frame(3002, seq))
            echoes[name].append(seq)
        for name in echoes:
            wait_for(f"{form}: {name}'s marker", lambda: [
                m for m in sub.on(f"wild/{name}/rx") if words_of(m[1])[3] == 3002 and
                words_of(m[1])[4] == seq], 15)
        return bridge

    bridge = run("wildcard", 1)
    sub.publish("wild/ghost/tx", lim_frame(3001, 9))
    sub.wait_json("wild/bridge/stats", "the command to no device counted",
                  lambda j: j["tx_off_topic"] == 1, 15)
    assert bridge.stop() == 0
    bridge = run("per_device", 2)
    assert bridge.stop() == 0
    bridge = run("wildcard", 3)
    time.sleep(0.5)
    for name, seqs in echoes.items():
        markers = [words_of(m[1])[4] for m in sub.on(f"wild/{name}/rx") if words_of(m[1])[3] == 3002]
        assert markers == seqs, (name, markers)


def test_sighup_stops_cleanly_as_sigterm_does(workdir, broker, procs):
    sim = Sim(workdir, devices=1)
    procs.append(sim)
    bridge = Bridge(workdir, config(broker.port, sim.ports, prefix="hup"))
    procs.append(bridge)
    sub = Subscriber(broker.port, ["hup/1/status", "hup/bridge/status"])
    procs.append(sub)
    sub.wait_json("hup/1/status", "connected", lambda j: j["state"] == "connected", 15)
    assert bridge.stop(signal.SIGHUP) == 0, bridge.text()
    sub.wait_json("hup/1/status", "closed", lambda j: j["state"] == "closed", 5)
    wait_for("offline", lambda: [m[1] for m in sub.on("hup/bridge/status")][-1:] == [b"offline"], 5)


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="no systemd-analyze")
def test_the_unit_is_hardened():
    unit = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "limbridge",
                        "limbridge.service")
    run = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                          unit], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr


def test_stats_and_drops_under_a_flood(workdir, broker, procs):
    """A flooding device against a small queue: the stats are not lost with
    the frames they count, and the drops are told in the log, a line when
    they begin and not one per frame."""
    sim = Sim(workdir, devices=1, args=["--flood", "--send-size", "200"])
    procs.append(sim)
    sub = Subscriber(broker.port, ["flood/+/stats", "flood/bridge/stats"], qos=0)
    procs.append(sub)
    # The default queue: a message at its back waits for 10 000 before it.
    bridge = Bridge(workdir, config(broker.port, sim.ports, prefix="flood"))
    procs.append(bridge)
    sub.wait_json("flood/bridge/stats", "drops", lambda j: j["dropped"] > 1000, 20)
    first = (len(sub.on("flood/1/stats")), len(sub.on("flood/bridge/stats")))
    time.sleep(5)
    # One of each every second; the broker and the machine may be slow.
    assert len(sub.on("flood/1/stats")) - first[0] >= 3
    assert len(sub.on("flood/bridge/stats")) - first[1] >= 3
    lines = [l for l in bridge.text().splitlines() if "flood/1/rx" in l and "dropped" in l]
    assert 1 <= len(lines) <= 2, lines
    # The flood keeps the loop from nothing: a stop is as quick as ever.
    started = time.monotonic()
    assert bridge.stop() == 0
    assert time.monotonic() - started < 10


def closed_port():
    """A port nothing listens on, below the ephemeral range, where a
    connection attempt cannot meet itself (TCP's simultaneous open)."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for port in range(low - 1, max(1024, low - 2000), -1):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass
    pytest.skip("no free port below the ephemeral range")


def test_a_stop_tells_what_never_reached_the_broker(workdir, procs):
    """Frames still waiting for a broker that never came are dropped at a stop,
    and the log says how many: nothing is passed over in silence."""
    sim = Sim(workdir, devices=1, args=["--send-rate", "100"])
    procs.append(sim)
    bridge = Bridge(workdir, config(closed_port(), sim.ports, prefix="gone"))
    procs.append(bridge)
    bridge.wait_log("device 1 (127.0.0.1", 10)
    time.sleep(0.5)
    assert bridge.stop() == 0
    m = re.search(r"stopped with (\d+) message\(s\) not handed to the broker \(dropped\) and 0 "
                  r"handed to it and not confirmed", bridge.text())
    assert m and int(m.group(1)) > 0, bridge.text()


def test_a_device_that_stays_down_republishes_only_changes(workdir, broker, procs):
    bridge = Bridge(workdir, config(broker.port, [closed_port()], prefix="down"))
    procs.append(bridge)
    sub = Subscriber(broker.port, ["down/1/status"])
    procs.append(sub)
    sub.wait_json("down/1/status", "disconnected", lambda j: j["state"] == "disconnected", 15)
    # A 2003 after every failed attempt, 1.5 s apart, and the keep-alive's
    # 2005 and the silence's 2002 between them: the device is down all along.
    time.sleep(10)
    assert [json.loads(m[1])["state"] for m in sub.on("down/1/status")][-1:] == ["disconnected"]
    assert len([m for m in sub.on("down/1/status")
                if json.loads(m[1])["state"] == "disconnected"]) == 1


def test_default_queue_fits_the_devices(workdir):
    path = os.path.join(workdir, "many.toml")
    with open(path, "w") as f:
        for i in range(2000):
            f.write(f'[[device]]\nid = {i}\naddress = "127.0.0.1"\nport = {1000 + i}\n')
    os.chmod(path, 0o600)
    run = subprocess.run([LIMBRIDGE, "--config", path, "--check"], capture_output=True, text=True,
                         timeout=20)
    assert run.returncode == 0, run.stderr
    assert "2000 device(s)" in run.stdout and "queue 20000 messages" in run.stdout, run.stdout

"""limbridge against a real broker: Debian's mosquitto on loopback.

Run by scripts/test-bridge.sh (pytest, with LIMBRIDGE and LIMSIM naming the
binaries). One module fixture starts the plain broker; the TLS scenario starts
its own broker with a certificate and a password file made here. Every wait
is bounded; everything listens on 127.0.0.1 only.
"""

import json
import os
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
    ("missing password file", '[broker]\nusername = "u"\npassword_file = "/nonexistent/pw"\n', 3,
     "cannot read"),
]


@pytest.mark.parametrize("what,text,line,reason", WRONG_CONFIGS, ids=[c[0] for c in WRONG_CONFIGS])
def test_wrong_configuration_fails_at_start_with_its_line(workdir, what, text, line, reason):
    path = os.path.join(workdir, f"wrong-{what.replace(' ', '-')}.toml")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    run = subprocess.run([LIMBRIDGE, "--config", path], capture_output=True, text=True, timeout=10)
    assert run.returncode == 2, run.stderr
    assert f"{path}:{line}: " in run.stderr and reason in run.stderr, run.stderr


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

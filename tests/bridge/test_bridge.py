"""insole bridge against a real broker: what the subscriber captures, a
broker restart in mid-stream, the bounded buffer, and the errors a user
meets first (wrong address, refused login), with the password never shown."""

import csv
import io
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import Broker, insole, start_insole


def start_subscriber(broker, out, *extra):
    sub = start_insole("bridge", "--subscribe", "--broker", broker.url, "--out", str(out), *extra)
    # The subscription is made right after the connection; give it a moment.
    line = sub.stderr.readline()
    assert line.startswith("subscribed to"), line
    time.sleep(0.5)
    return sub


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=30)
    return proc.returncode, out, err


def sequences(capture):
    """The sensor sequence numbers of a capture, in capture order."""
    result = insole("export", str(capture))
    assert result.returncode == 0, result.stderr
    return [int(row["seq"]) for row in csv.DictReader(io.StringIO(result.stdout))]


def test_every_sample_arrives_once_and_in_order(broker, tmp_path):
    out = tmp_path / "out"
    sub = start_subscriber(broker, out)
    ids = ["left-7", "right-7", "third"]
    mocks = [arg for i in ids for arg in ("--mock", i)]
    bridge = insole("bridge", "--broker", broker.url, "--raw", "--host-name", "lab+1/a", "--seconds", "3", *mocks)
    assert bridge.returncode == 0, bridge.stderr
    assert bridge.stdout.endswith(" acknowledged\n") and "not acknowledged" not in bridge.stdout, bridge.stdout
    published = int(bridge.stdout.split()[1])
    time.sleep(1)
    code, stdout, _ = stop(sub)
    assert code == 0
    assert stdout.startswith(f"received {published} messages of 3 insoles"), stdout
    # Wildcards and separators in the host name become '_' in the topic level.
    captures = sorted(p.name for p in (out / "lab_1_a").iterdir())
    assert captures == sorted(i + ".mcap" for i in ids)
    for i in ids:
        seqs = sequences(out / "lab_1_a" / f"{i}.mcap")
        assert len(seqs) >= 100
        assert seqs == list(range(1, len(seqs) + 1))


def test_an_id_mqtt_cannot_carry_stalls_no_other_insole(broker):
    # Its messages go nowhere, counted; the good insole's all arrive.
    bridge = insole("bridge", "--broker", broker.url, "--raw", "--seconds", "2", "--mock", "ok", "--mock", b"\xff\xfe")
    assert bridge.returncode == 1, bridge.stderr
    words = bridge.stdout.split()
    published = int(words[1])
    assert f": {published // 2} acknowledged, {published // 2} not sendable" in bridge.stdout, bridge.stdout
    assert "not acknowledged" not in bridge.stdout


def test_json_payloads_and_retained_status(broker):
    bridge = insole("bridge", "--broker", broker.url, "--host-name", "h1", "--mock", "left", "--seconds", "1")
    assert bridge.returncode == 0, bridge.stderr
    # Everything retained: the insole's status and the bridge's own.
    retained = subprocess.run(
        ["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "insoles/h1/#", "-v",
         "--retained-only", "-W", "2"], capture_output=True, text=True)
    topics = dict(line.split(" ", 1) for line in retained.stdout.splitlines())
    assert json.loads(topics["insoles/h1/status"]) == {"state": "offline"}
    status = json.loads(topics["insoles/h1/left/status"])
    assert status["state"] == "offline" and status["dropped"] == 0
    assert status["published"] == status["acknowledged"] >= 45

    # A live subscriber sees JSON on the sensor topic, as `insole decode` prints it.
    sub = subprocess.Popen(
        ["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "insoles/h1/left/sensor", "-C", "3"],
        stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    insole("bridge", "--broker", broker.url, "--host-name", "h1", "--mock", "left", "--seconds", "1")
    lines = sub.communicate(timeout=30)[0].splitlines()
    assert [json.loads(line)["sensorData"]["seqNum"] for line in lines] == [1, 2, 3]


def test_virtual_insoles_leave_who_they_are_retained(broker):
    # The retained info topic is each insole's device information; the answer
    # to the stream's start command goes on reply, never over it.
    bridge = insole("bridge", "--broker", broker.url, "--host-name", "v", "--virtual", "left", "--virtual", "right",
                    "--seconds", "2")
    assert bridge.returncode == 0, bridge.stderr
    retained = subprocess.run(
        ["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "insoles/v/+/info", "-v",
         "--retained-only", "-W", "2"], capture_output=True, text=True)
    infos = {topic: json.loads(payload) for topic, payload in (line.split(" ", 1) for line in retained.stdout.splitlines())}
    assert {topic: (m["deviceInfo"]["deviceId"], m["deviceInfo"]["serialNumber"]) for topic, m in infos.items()} == {
        "insoles/v/left/info": ("DEVICE_LEFT", "VI0000001"), "insoles/v/right/info": ("DEVICE_RIGHT", "VI0000002")}


def test_broker_restart_loses_nothing_within_the_buffer(broker, tmp_path):
    out = tmp_path / "out"
    sub = start_subscriber(broker, out)
    bridge = start_insole("bridge", "--broker", broker.url, "--raw", "--host-name", "h", "--seconds", "8",
                          env={**os.environ, "INSOLE_LOG": "info"})
    time.sleep(2)
    broker.stop()
    time.sleep(2)
    broker.start()
    stdout, stderr = bridge.communicate(timeout=60)
    assert bridge.returncode == 0, stderr
    # The operator sees the outage and its end, one line each, with no terminal.
    lost = [line for line in stderr.splitlines() if "broker connection lost" in line]
    back = [line for line in stderr.splitlines() if "broker connection back after" in line]
    assert len(lost) == 1 and len(back) == 1 and "reconnecting" in lost[0], stderr
    assert "not acknowledged" not in stdout and "dropped" not in stdout, stdout
    time.sleep(3)  # the subscriber reconnects with backoff too
    code, sub_out, _ = stop(sub)
    assert code == 0, sub_out
    for foot in ("left", "right"):
        seqs = sequences(out / "h" / f"{foot}.mcap")
        assert seqs == list(range(1, 401)), (foot, len(seqs))


def test_past_the_bound_the_oldest_go_and_are_counted(broker, tmp_path):
    """With the broker away longer than the buffer lasts, the newest messages
    survive, the loss is reported; a spool on disk keeps them all."""
    results = {}
    for name, extra in (("memory", []), ("spool", ["--spool", str(tmp_path / "spooldir")])):
        out = tmp_path / name
        sub = start_subscriber(broker, out, "--host-name", name)
        bridge = start_insole("bridge", "--broker", broker.url, "--raw", "--host-name", name, "--mock", "left",
                              "--buffer-mib", "0.01", "--seconds", "6", *extra)
        time.sleep(1)
        broker.stop()
        time.sleep(3)
        broker.start()
        stdout, stderr = bridge.communicate(timeout=60)
        time.sleep(3)
        stop(sub)
        results[name] = (bridge.returncode, stdout, sequences(out / name / "left.mcap"))

    code, stdout, seqs = results["memory"]
    assert code == 0 and " dropped (buffer full)" in stdout, stdout
    dropped = int(stdout.split(", ")[1].split()[0])
    assert len(seqs) == 300 - dropped
    assert seqs == sorted(seqs) and seqs[-1] == 300
    assert 1 in seqs  # what was sent before the broker went away stayed delivered
    missing = sorted(set(range(1, 301)) - set(seqs))
    assert missing == list(range(missing[0], missing[0] + dropped))  # one gap: the oldest of the outage

    code, stdout, seqs = results["spool"]
    assert code == 0 and "dropped" not in stdout, stdout
    assert seqs == list(range(1, 301))
    assert not list((tmp_path / "spooldir").iterdir())


def test_wrong_address_and_refused_login(login_broker, tmp_path):
    started = time.monotonic()
    result = insole("bridge", "--broker", "mqtt://127.0.0.1:1", "--seconds", "1")
    assert result.returncode == 1
    assert result.stderr == "insole: cannot reach the broker at 127.0.0.1:1: Connection refused\n"
    assert time.monotonic() - started < 5

    password = "s3cret-Pa55"
    wrong = tmp_path / "wrong"
    wrong.write_text("not-" + password + "\n")
    result = insole("bridge", "--broker", login_broker.url, "--username", "alice", "--password-file", str(wrong),
                    "--seconds", "1")
    assert (result.returncode, result.stderr) == (1, "insole: broker refused the login (not authorised)\n")
    result = insole("bridge", "--subscribe", "--broker", login_broker.url, "--out", str(tmp_path / "o"))
    assert (result.returncode, result.stderr) == (1, "insole: broker refused the login (not authorised)\n")

    # The right password, from a file and from the environment, never shows.
    right = tmp_path / "right"
    right.write_text(password + "\n")
    runs = [
        insole("bridge", "--broker", login_broker.url, "--username", "alice", "--password-file", str(right),
               "--seconds", "0.5"),
        insole("bridge", "--broker", login_broker.url, "--username", "alice", "--seconds", "0.5",
               env={**os.environ, "INSOLE_LOG": "trace", "INSOLE_MQTT_PASSWORD": password}),
        insole("bridge", "--broker", f"mqtt://alice:{password}@127.0.0.1:{login_broker.port}", "--seconds", "0.5"),
    ]
    assert [r.returncode for r in runs] == [0, 0, 2]
    for r in runs:
        assert password not in r.stdout + r.stderr


def test_tls_with_the_brokers_ca(tmp_path):
    """mqtts:// with --tls-ca connects; without the CA the broker's
    certificate is not trusted and the error says TLS."""
    if not shutil.which("openssl"):
        pytest.skip("openssl not installed")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=tmp_path)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=bridge test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    (tmp_path / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "ext")
    broker = Broker(tmp_path, f"allow_anonymous true\ncafile {tmp_path / 'ca.crt'}\n"
                              f"certfile {tmp_path / 'server.crt'}\nkeyfile {tmp_path / 'server.key'}\n")
    try:
        url = f"mqtts://127.0.0.1:{broker.port}"
        ok = insole("bridge", "--broker", url, "--tls-ca", str(tmp_path / "ca.crt"), "--seconds", "0.5")
        assert ok.returncode == 0 and " acknowledged\n" in ok.stdout, ok.stderr
        untrusted = insole("bridge", "--broker", url, "--seconds", "0.5")
        assert untrusted.returncode == 1
        assert untrusted.stderr == (
            f"insole: cannot connect to the broker at 127.0.0.1:{broker.port}: A TLS error occurred.\n")
    finally:
        broker.stop()

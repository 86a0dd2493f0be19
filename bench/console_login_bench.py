"""How long the operator's right password takes to get in while strangers guess.

A vantoro-regserver on loopback with one operator (admin); GUESSERS threads each post a
wrong password for admin as fast as their answers come, every guess from a fresh
127.x.y.z address; after a warm-up the operator logs in LOGINS times, each from a fresh
address too, and each login's time to its answer is printed (a client gives up after
10 s, as browsers and scripts do). Runs once per count of guessers given.

usage: console_login_bench.py SERVER MAKE_CERTS [GUESSERS ...]     (default: 0 6 20)
Environment: BENCH_LOGINS (4), BENCH_WARMUP seconds (5).
"""

import itertools
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PASSWORD = "the operator's own"
CLIENT_TIMEOUT = 10.0

_addresses = itertools.count(1)
_address_lock = threading.Lock()


def fresh_address():
    """127.a.b.c, never the same twice in a run (and never 127.0.0.1)."""
    with _address_lock:
        n = next(_addresses)
    return "127.%d.%d.%d" % (10 + (n >> 16) % 200, (n >> 8) & 255, n & 255)


def login(port, context, password):
    """Posts one login from a fresh address; the status, or None without an answer in time."""
    body = ("name=admin&password=" + urllib.parse.quote_plus(password)).encode()
    request = (b"POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n"
               + body)
    deadline = time.monotonic() + CLIENT_TIMEOUT
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT,
                                       source_address=(fresh_address(), 0))
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(request)
            answer = b""
            while b"\r\n" not in answer:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                tls.settimeout(left)
                chunk = tls.recv(4096)
                if not chunk:
                    return None
                answer += chunk
            return int(answer.split(b" ", 2)[1])
    except (OSError, ValueError):
        return None


def run(program, make_certs, guessers, logins, warmup):
    work = tempfile.mkdtemp(prefix="console-login-bench.")
    server = None
    try:
        certs = os.path.join(work, "certs")
        subprocess.run([make_certs, certs], check=True, stdout=subprocess.DEVNULL)
        os.chmod(os.path.join(certs, "server.key"), 0o600)
        state = os.path.join(work, "state")
        os.mkdir(state, 0o700)
        db = os.path.join(state, "registrations.db")
        # As root the server drops to nobody, who must own its folder.
        drop = []
        user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(work, 0o711)
            os.chown(state, nobody.pw_uid, nobody.pw_gid)
            drop = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                    "--clear-groups"]
            user = ["--user", "nobody"]
        subprocess.run(drop + [program, "operator", "add", "admin", "--db", db], check=True,
                       input=PASSWORD + "\n", text=True, capture_output=True)
        ports = os.path.join(state, "ports")
        server = subprocess.Popen(
            [program, "serve", "--listen", "127.0.0.1:0", "--udp-listen", "127.0.0.1:0",
             "--db", db, "--cert", os.path.join(certs, "server.pem"),
             "--key", os.path.join(certs, "server.key"), "--port-file", ports,
             "--admin-socket", os.path.join(state, "admin.sock"),
             "--log", os.path.join(work, "server.log")] + user,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not (os.path.exists(ports) and os.path.getsize(ports) > 0):
            if time.monotonic() > deadline or server.poll() is not None:
                server.kill()
                raise RuntimeError("the server did not start: " + server.communicate()[1].decode())
            time.sleep(0.1)
        with open(ports, encoding="ascii") as f:
            port = int(f.read().split()[0].rsplit(":", 1)[-1])
        context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))

        stop = threading.Event()
        counts = {"guesses": 0, "answered": 0}
        lock = threading.Lock()

        def guess():
            while not stop.is_set():
                status = login(port, context, "wrong")
                with lock:
                    counts["guesses"] += 1
                    counts["answered"] += status is not None

        threads = [threading.Thread(target=guess, daemon=True) for _ in range(guessers)]
        for t in threads:
            t.start()
        time.sleep(warmup)
        times = []
        for _ in range(logins):
            start = time.monotonic()
            status = login(port, context, PASSWORD)
            took = time.monotonic() - start
            times.append("%.2f s" % took if status == 303 else
                         ("no answer in %.0f s" % CLIENT_TIMEOUT if status is None
                          else "refused %d after %.2f s" % (status, took)))
        stop.set()
        for t in threads:
            t.join(CLIENT_TIMEOUT + 5)
        print("%2d guessers: operator logins %s; %d guesses (%d answered) in the run" %
              (guessers, ", ".join(times), counts["guesses"], counts["answered"]), flush=True)
    finally:
        if server is not None:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    counts = [int(a) for a in sys.argv[3:]] or [0, 6, 20]
    logins = int(os.environ.get("BENCH_LOGINS", "4"))
    warmup = float(os.environ.get("BENCH_WARMUP", "5"))
    print("%d CPUs; load %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
    for guessers in counts:
        run(sys.argv[1], sys.argv[2], guessers, logins, warmup)
    return 0


if __name__ == "__main__":
    sys.exit(main())

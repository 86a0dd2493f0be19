#!/usr/bin/python3
"""`vantoro-regserver passwd`: one line from a pipe, or the password twice on a terminal
with echo off; the hash file beside the database, mode 0600; and `serve` refusing a hash
file that others may read; as root, the file left to the server user; without --db, the
database the settings file names.

usage: passwd_test.py SERVER VERIFY_HELPER
"""

import os
import pty
import pwd
import select
import shutil
import subprocess
import sys
import tempfile
import time


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok - " + message, flush=True)


def read_until(fd, marker, timeout=20):
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            fail("no %r from the program; got %r" % (marker, seen))
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def on_terminal(program, db, first, second):
    """Runs passwd on a pseudo-terminal, typing the two entries; returns its exit code and
    everything the terminal showed."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(program, [program, "passwd", "--db", db])
    shown = read_until(fd, b"password: ")
    os.write(fd, first.encode() + b"\n")
    shown += read_until(fd, b"again: ")
    os.write(fd, second.encode() + b"\n")
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def main():
    program, verify = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="vantoro-passwd-")
    try:
        db = os.path.join(work, "state", "registrations.db")
        hash_file = os.path.join(work, "state", "admin-password")

        # A pipe: one line.
        done = subprocess.run([program, "passwd", "--db", db], input="from a pipe\n",
                              text=True, capture_output=True)
        check(done.returncode == 0, "passwd takes one line from a pipe: " + done.stderr)
        check(os.stat(hash_file).st_mode & 0o7777 == 0o600, "the hash file is mode 0600")
        check(os.stat(os.path.dirname(hash_file)).st_mode & 0o077 == 0,
              "the directory it made is the owner's alone")
        with open(hash_file) as f:
            first_hash = f.read().strip()
        check(first_hash.startswith("$argon2id$") and "from a pipe" not in first_hash,
              "the file holds an Argon2id hash, not the password")
        check(subprocess.run([verify, hash_file, "from a pipe"]).returncode == 0 and
              subprocess.run([verify, hash_file, "from a pip"]).returncode == 1,
              "the hash verifies the password given and no other")

        for given in ["", "\n"]:
            done = subprocess.run([program, "passwd", "--db", db], input=given, text=True,
                                  capture_output=True)
            check(done.returncode != 0, "no password (%r) is refused" % given)
        with open(hash_file) as f:
            check(f.read().strip() == first_hash, "and the stored hash is kept")

        # A terminal: asked twice, echo off.
        code, shown = on_terminal(program, db, "typed twice", "typed twice")
        check(code == 0, "passwd on a terminal stores matching entries: " + shown)
        check("typed twice" not in shown, "the terminal did not echo the password")
        check(subprocess.run([verify, hash_file, "typed twice"]).returncode == 0,
              "the new password is the one verified")
        code, shown = on_terminal(program, db, "one thing", "another")
        check(code != 0 and "differ" in shown, "entries that differ are refused: " + shown)
        check(subprocess.run([verify, hash_file, "typed twice"]).returncode == 0,
              "and the password stays as it was")

        # The server will not use a hash others may read. As root it must drop to a user
        # of its own, who then owns the state.
        user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(work, 0o711)
            for path in (os.path.dirname(hash_file), hash_file):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            user = ["--user", "nobody"]
        os.chmod(hash_file, 0o644)
        certs = os.path.join(work, "certs")
        done = subprocess.run(
            [program, "serve", "--listen", "127.0.0.1:0", "--udp-listen", "127.0.0.1:0",
             "--db", db, "--self-signed", certs, "--name", "localhost",
             "--admin-socket", os.path.join(work, "state", "admin.sock")]
            + user,
            capture_output=True, text=True, timeout=30)
        check(done.returncode != 0 and "admin-password" in done.stderr and
              "chmod 600" in done.stderr,
              "serve refuses a hash file others can read: " + done.stderr.strip())
        # Its self-signed CA was made on the way: local clients must be able to trust it.
        check(os.stat(certs).st_mode & 0o777 == 0o755 and
              os.stat(os.path.join(certs, "ca.pem")).st_mode & 0o777 == 0o644 and
              os.stat(os.path.join(certs, "server.key")).st_mode & 0o777 == 0o600,
              "the self-signed CA's folder and ca.pem are readable by all, its key is not")

        # Root sets the password for the server: the file goes to the folder's owner.
        if os.geteuid() == 0:
            done = subprocess.run([program, "passwd", "--db", db], input="for nobody\n",
                                  text=True, capture_output=True)
            st = os.stat(hash_file)
            check(done.returncode == 0 and st.st_uid == nobody.pw_uid and
                  st.st_mode & 0o777 == 0o600,
                  "passwd as root leaves the file to the database folder's owner, 0600")

        # Without --db, passwd acts on the database the settings file names, whatever the
        # current folder; a line the file cannot hold is refused with its place.
        elsewhere = os.path.join(work, "elsewhere")
        os.mkdir(elsewhere)
        settings = os.path.join(work, "regserver.conf")
        configured = os.path.join(work, "configured", "registrations.db")
        cases = [
            ("# the server's\ndb = %s\nadmin-socket = /run/x.sock\n" % configured, 0, ""),
            ("db %s\n" % configured, 1, "regserver.conf:1"),
            ("db = %s\nport = 443\n" % configured, 1, "regserver.conf:2"),
        ]
        for text, status, message in cases:
            with open(settings, "w") as f:
                f.write(text)
            done = subprocess.run([program, "passwd"], input="configured\n", text=True,
                                  capture_output=True, cwd=elsewhere,
                                  env=dict(os.environ, VANTORO_REGSERVER_CONFIG=settings))
            check(done.returncode == status and message in done.stderr,
                  "settings %r: status %d: %s" % (text, status, done.stderr.strip()))
        check(subprocess.run([verify, os.path.join(os.path.dirname(configured), "admin-password"),
                              "configured"]).returncode == 0 and
              not os.path.exists(os.path.join(elsewhere, "admin-password")),
              "passwd wrote beside the settings' database, nothing in the current folder")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()

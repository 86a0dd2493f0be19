#!/usr/bin/python3
"""Stand-ins for the two outside parties of the rendezvous, for tests.

register URL CAFILE ID KAP WKP [AKP]
    POSTs a registration as the client does (overwriting) and prints the answer.
keepalive HOST PORT ID KAP SECONDS INTERVAL LOG
    Sends the keep-alive blob from one UDP socket every INTERVAL seconds for SECONDS
    seconds, as a wake controller does, and appends every datagram it receives to LOG as
    "<source address>:<port> <payload>" lines.
"""
import socket
import ssl
import sys
import time
import urllib.request


def register(url, cafile, ident, kap, wkp, akp=None):
    body = f"ID={ident}&KAP={kap}&WKP={wkp}" + (f"&AKP={akp}" if akp else "") + "&OW=1"
    context = ssl.create_default_context(cafile=cafile)
    request = urllib.request.Request(
        url, data=body.encode(), method="POST",
        headers={"Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, context=context, timeout=10) as response:
        print(response.read().decode())


def blob(ident, kap):
    data = bytes([0x52, len(ident)]) + ident.encode() + bytes([0x12, 16]) + kap.encode()
    return data + (b"\0" if len(data) % 2 else b"")


def keepalive(host, port, ident, kap, seconds, interval, log):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    end = time.monotonic() + float(seconds)
    next_send = time.monotonic()
    payload = blob(ident, kap)
    with open(log, "a", buffering=1) as out:
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_send:
                sock.sendto(payload, (host, int(port)))
                next_send = now + float(interval)
            sock.settimeout(max(0.01, min(next_send, end) - time.monotonic()))
            try:
                data, source = sock.recvfrom(2048)
            except socket.timeout:
                continue
            out.write(f"{source[0]}:{source[1]} {data.decode(errors='replace')}\n")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "register":
        register(*args)
    elif command == "keepalive":
        keepalive(*args)
    else:
        sys.exit(f"unknown command {command}")

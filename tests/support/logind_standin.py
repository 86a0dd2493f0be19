#!/usr/bin/python3
"""Teaches a running python3-dbusmock logind (template "logind") how to behave.

Usage: logind_standin.py MODE EVENTS_FILE
  resume   Suspend/Hibernate send PrepareForSleep(true), then PrepareForSleep(false)
           RESUME_DELAY_MS later (environment, default 300)
  refuse   Suspend/Hibernate/PowerOff answer with a D-Bus error, as logind does when
           polkit says no
  silent   Suspend/Hibernate are accepted but no PrepareForSleep ever follows
  slow     like resume, but the answer comes only after 3 s (a hung logind)
  magic    Suspend/Hibernate send PrepareForSleep(true), then stay asleep until a magic
           packet for WAKE_MAC (environment, 12 hex digits) reaches UDP port WAKE_PORT
           (default 9) of the mock's network namespace, then send PrepareForSleep(false)
Every call and every signal is appended to EVENTS_FILE, one line each, the signal line
written just before the signal leaves. The bus is the one DBUS_SYSTEM_BUS_ADDRESS names.
Waits up to 10 s for the mock to own its name, exits 0 once the methods are in place.
"""
import os
import sys
import time

import dbus

NAME = 'org.freedesktop.login1'
PATH = '/org/freedesktop/login1'
MANAGER = 'org.freedesktop.login1.Manager'


def note(events, text):
    return f"open({events!r}, 'a').write({text!r} + '\\n')"


WAKE_ON_MAGIC = '''
import socket
from gi.repository import GLib
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', {port}))
def on_packet(fd, condition, s=s, mock=self):
    data, source = s.recvfrom(2048)
    if data != bytes.fromhex('ff' * 6 + '{mac}' * 16):
        open({events!r}, 'a').write('other packet from ' + source[0] + '\\n')
        return True
    open({events!r}, 'a').write('magic packet from ' + source[0] + '\\n')
    open({events!r}, 'a').write('PrepareForSleep false\\n')
    mock.EmitSignal({manager!r}, 'PrepareForSleep', 'b', [False])
    s.close()
    return False
GLib.io_add_watch(s.fileno(), GLib.IO_IN, on_packet)
'''


def code_for(mode, method, events, delay_ms):
    lines = [
        f"open({events!r}, 'a').write('{method} ' + str(bool(args[0])) + '\\n')",
    ]
    if mode == 'refuse':
        lines.append('import dbus')
        lines.append("raise dbus.exceptions.DBusException('Interactive authentication required.', "
                     "name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')")
        return '\n'.join(lines)
    if method == 'PowerOff' or mode == 'silent':
        return '\n'.join(lines)
    if mode == 'magic':
        # Asleep until the adapter would see its magic packet: 6 x 0xFF, 16 x the MAC.
        lines.append(note(events, 'PrepareForSleep true'))
        lines.append(f"self.EmitSignal({MANAGER!r}, 'PrepareForSleep', 'b', [True])")
        lines.append(WAKE_ON_MAGIC.format(events=events, manager=MANAGER,
                                          mac=os.environ['WAKE_MAC'].lower(),
                                          port=int(os.environ.get('WAKE_PORT', '9'))))
        return '\n'.join(lines)
    if mode == 'slow':
        lines.append('import time')
        lines.append('time.sleep(3)')
    # resume: down at once, back after the delay (from the mock's main loop).
    lines.append(note(events, 'PrepareForSleep true'))
    lines.append(f"self.EmitSignal({MANAGER!r}, 'PrepareForSleep', 'b', [True])")
    lines.append('from gi.repository import GLib')
    lines.append(
        f"GLib.timeout_add({delay_ms}, lambda s=self: ("
        f"open({events!r}, 'a').write('PrepareForSleep false\\n'), "
        f"s.EmitSignal({MANAGER!r}, 'PrepareForSleep', 'b', [False]), False)[-1])")
    return '\n'.join(lines)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ('resume', 'refuse', 'silent', 'slow', 'magic'):
        print(__doc__, file=sys.stderr)
        return 2
    mode, events = sys.argv[1], sys.argv[2]
    delay_ms = int(os.environ.get('RESUME_DELAY_MS', '300'))
    bus = dbus.SystemBus()
    deadline = time.monotonic() + 10
    while not bus.name_has_owner(NAME):
        if time.monotonic() > deadline:
            print('logind mock did not appear on the bus', file=sys.stderr)
            return 1
        time.sleep(0.05)
    mock = dbus.Interface(bus.get_object(NAME, PATH), 'org.freedesktop.DBus.Mock')
    for method in ('Suspend', 'Hibernate', 'PowerOff'):
        mock.AddMethod(MANAGER, method, 'b', '', code_for(mode, method, events, delay_ms))
    return 0


if __name__ == '__main__':
    sys.exit(main())

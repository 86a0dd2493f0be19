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
  inhibit  as logind with delay inhibitors: Inhibit hands out the write end of a pipe
           whose closing the stand-in notices, ListInhibitors lists what is held, and a
           sleep (Suspend, Hibernate, or the test's own AnnounceSleep on the interface
           org.vantoro.LogindStandin, as when a lid closes) sends PrepareForSleep(true),
           waits until no delay inhibitor for sleep is held or INHIBIT_DELAY_MAX_MS
           (default 5000) has passed, "sleeps" RESUME_DELAY_MS, then sends
           PrepareForSleep(false). When an inhibitor is released, the files named in
           SNAPSHOT_FILES (colon-separated) are copied to EVENTS_FILE.release<N>.<name>,
           so a test sees what they held at that moment. With RESUME_DELAY_MS below 0
           the computer stays asleep until the test calls AnnounceResume on that same
           interface.
Every call and every signal is appended to EVENTS_FILE, one line each, the signal line
written just before the signal leaves. The bus is the one DBUS_SYSTEM_BUS_ADDRESS names.
Waits up to 10 s for the mock to own its name, exits 0 once the methods are in place.
"""
import os
import shutil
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


STANDIN_IFACE = 'org.vantoro.LogindStandin'


def _write(events, line):
    with open(events, 'a', encoding='utf-8') as out:
        out.write(line + '\n')


def inhibit(mock, args, events, snapshots):
    """Inhibit(what, who, why, mode): the write end of a pipe, released when it closes."""
    from gi.repository import GLib  # pylint: disable=import-outside-toplevel
    what, who, why, mode = (str(a) for a in args)
    if not hasattr(mock, 'vantoro_inhibitors'):
        mock.vantoro_inhibitors = []
        mock.vantoro_releases = 0
    fd_r, fd_w = os.pipe()
    held = (what, who, why, mode, os.getuid(), os.getpid())
    mock.vantoro_inhibitors.append(held)
    _write(events, f'Inhibit {what} {who} {mode}')

    def released(fd, _condition):
        os.close(fd)
        mock.vantoro_inhibitors.remove(held)
        mock.vantoro_releases += 1
        _write(events, f'inhibitor released by {who}')
        for path in filter(None, snapshots.split(':')):
            if os.path.exists(path):
                shutil.copyfile(path, f'{events}.release{mock.vantoro_releases}.'
                                      f'{os.path.basename(path)}')
        return False

    GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, fd_r, GLib.IO_HUP | GLib.IO_ERR, released)
    answer = dbus.types.UnixFd(fd_w)
    os.close(fd_w)
    return answer


def list_inhibitors(mock):
    return dbus.Array(getattr(mock, 'vantoro_inhibitors', []), signature='(ssssuu)')


def announce_sleep(mock, events, resume_ms, delay_max_ms):
    """PrepareForSleep(true), the wait for delay inhibitors, the sleep, PrepareForSleep(false)."""
    from gi.repository import GLib  # pylint: disable=import-outside-toplevel
    _write(events, 'PrepareForSleep true')
    mock.EmitSignal(MANAGER, 'PrepareForSleep', 'b', [True])
    deadline = time.monotonic() + delay_max_ms / 1000

    def delaying():
        return [i for i in getattr(mock, 'vantoro_inhibitors', [])
                if 'sleep' in i[0].split(':') and i[3] == 'delay']

    def resume():
        _write(events, 'PrepareForSleep false')
        mock.EmitSignal(MANAGER, 'PrepareForSleep', 'b', [False])
        return False

    def check():
        held = delaying()
        if held and time.monotonic() < deadline:
            return True
        _write(events, 'sleep goes on: ' + (f'InhibitDelayMaxSec passed with {len(held)} held'
                                            if held else 'no delay inhibitor held'))
        if resume_ms >= 0:
            GLib.timeout_add(resume_ms, resume)
        return False

    GLib.timeout_add(10, check)


def teach_inhibit(mock, events, delay_ms):
    here = os.path.dirname(os.path.abspath(__file__))
    snapshots = os.environ.get('SNAPSHOT_FILES', '')
    delay_max_ms = int(os.environ.get('INHIBIT_DELAY_MAX_MS', '5000'))
    prelude = f'import sys\nsys.path.insert(0, {here!r})\nimport logind_standin as standin\n'
    mock.AddMethod(MANAGER, 'Inhibit', 'ssss', 'h',
                   prelude + f'ret = standin.inhibit(self, args, {events!r}, {snapshots!r})')
    mock.AddMethod(MANAGER, 'ListInhibitors', '', 'a(ssssuu)',
                   prelude + 'ret = standin.list_inhibitors(self)')
    sleep = prelude + f'standin.announce_sleep(self, {events!r}, {delay_ms}, {delay_max_ms})'
    for method in ('Suspend', 'Hibernate'):
        mock.AddMethod(MANAGER, method, 'b', '',
                       f"open({events!r}, 'a').write('{method} ' + str(bool(args[0])) + '\\n')\n"
                       + sleep)
    mock.AddMethod(MANAGER, 'PowerOff', 'b', '',
                   f"open({events!r}, 'a').write('PowerOff ' + str(bool(args[0])) + '\\n')")
    mock.AddMethod(STANDIN_IFACE, 'AnnounceSleep', '', '', sleep)
    mock.AddMethod(STANDIN_IFACE, 'AnnounceResume', '', '',
                   f"open({events!r}, 'a').write('PrepareForSleep false\\n')\n"
                   f"self.EmitSignal({MANAGER!r}, 'PrepareForSleep', 'b', [False])")


def main():
    modes = ('resume', 'refuse', 'silent', 'slow', 'magic', 'inhibit')
    if len(sys.argv) != 3 or sys.argv[1] not in modes:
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
    if mode == 'inhibit':
        teach_inhibit(mock, events, delay_ms)
        return 0
    for method in ('Suspend', 'Hibernate', 'PowerOff'):
        mock.AddMethod(MANAGER, method, 'b', '', code_for(mode, method, events, delay_ms))
    return 0


if __name__ == '__main__':
    sys.exit(main())

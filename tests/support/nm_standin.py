#!/usr/bin/python3
"""A stand-in NetworkManager on a private bus, for the DHCP lease tests.

Starts a private dbus-daemon and python3-dbusmock's NetworkManager template on it (as the
system bus), adds one Ethernet device per --device argument, prints the bus address on a
line of its own and keeps everything running until its standard input closes.

  --device IFACE,MAC,LEASE[,device-hw]
      LEASE  seconds since 1970 for the "expiry" option of a DHCP4Config,
             "none" for a device without DHCP4Config (Dhcp4Config "/"),
             "noexpiry" for a DHCP4Config whose options lack "expiry",
             "text:VALUE" for an "expiry" option with the text VALUE.
      device-hw  puts MAC on the Device interface's HwAddress (NetworkManager 1.24 and
             later) and leaves the template's own address on Device.Wired.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

NM = 'org.freedesktop.NetworkManager'
DEVICE_IFACE = 'org.freedesktop.NetworkManager.Device'
WIRED_IFACE = 'org.freedesktop.NetworkManager.Device.Wired'
DHCP4_IFACE = 'org.freedesktop.NetworkManager.DHCP4Config'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


def wait_for_name(bus, name, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if bus.name_has_owner(name):
            return True
        time.sleep(0.05)
    return False


def add_device(bus, number, description):
    parts = description.split(',')
    iface, mac, lease = parts[0], parts[1], parts[2]
    device_hw = len(parts) > 3 and parts[3] == 'device-hw'
    main = bus.get_object(NM, '/org/freedesktop')
    path = main.AddEthernetDevice(f'dev{number}', iface, 100, dbus_interface=MOCK_IFACE)
    device = bus.get_object(NM, path)
    if device_hw:
        device.AddProperty(DEVICE_IFACE, 'HwAddress', dbus.String(mac), dbus_interface=MOCK_IFACE)
    else:
        device.UpdateProperties(WIRED_IFACE, {'HwAddress': dbus.String(mac)},
                                dbus_interface=MOCK_IFACE)
    config_path = '/'
    if lease != 'none':
        options = {'ip_address': dbus.String('192.168.77.%d' % (10 + number), variant_level=1)}
        if lease.startswith('text:'):
            options['expiry'] = dbus.String(lease[5:], variant_level=1)
        elif lease != 'noexpiry':
            options['expiry'] = dbus.String(str(int(lease)), variant_level=1)
        config_path = f'/org/freedesktop/NetworkManager/DHCP4Config/{number}'
        main.AddObject(config_path, DHCP4_IFACE,
                       {'Options': dbus.Dictionary(options, signature='sv')}, [],
                       dbus_interface=MOCK_IFACE)
    device.AddProperty(DEVICE_IFACE, 'Dhcp4Config', dbus.ObjectPath(config_path),
                       dbus_interface=MOCK_IFACE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--device', action='append', default=[])
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix='nm-standin-')
    children = []

    def stop(*_):
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    signal.signal(signal.SIGTERM, lambda *_: (stop(), sys.exit(0)))
    try:
        config = os.path.join(workdir, 'bus.conf')
        with open(config, 'w') as out:
            out.write(BUS_CONFIG.format(dir=workdir))
        daemon = subprocess.Popen(['dbus-daemon', '--nofork', '--print-address=1',
                                   '--config-file=' + config],
                                  stdout=subprocess.PIPE, universal_newlines=True)
        children.append(daemon)
        address = daemon.stdout.readline().strip()
        if not address:
            sys.stderr.write('nm_standin: dbus-daemon gave no address\n')
            return 1

        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        mock = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--system',
                                 '--template', 'networkmanager'],
                                env=env, stdout=subprocess.DEVNULL)
        children.append(mock)

        bus = dbus.bus.BusConnection(address)
        if not wait_for_name(bus, NM):
            sys.stderr.write('nm_standin: the NetworkManager stand-in did not start\n')
            return 1
        for number, description in enumerate(args.device):
            add_device(bus, number, description)

        print(address, flush=True)
        # Runs until the test closes our standard input.
        sys.stdin.read()
        return 0
    finally:
        stop()


if __name__ == '__main__':
    sys.exit(main())

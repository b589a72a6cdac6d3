'''systemd as the audio service's commands see it, for a private test bus.

Debian's python3-dbusmock systemd template with what the commands call added: LoadUnit, Reload,
EnableUnitFiles, DisableUnitFiles, the UnitFileState, MainPID and ExecStart properties, unit
files read from the folder given as the parameter "unit_dir", starts and stops that pass through
"activating" and "deactivating", and a switch that refuses every change as for a user without
rights.
'''

import os

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject
from dbusmock.templates import systemd as debian
from dbusmock.templates.systemd import (BUS_NAME, MAIN_IFACE, MAIN_OBJ, PATH_PREFIX, SYSTEM_BUS,  # noqa: F401
                                        UNIT_IFACE, GetUnit, escape_unit_name)

SERVICE_IFACE = 'org.freedesktop.systemd1.Service'
PENDING_MS = 100
FAKE_PID = 4242


def load(mock, parameters):
    debian.load(mock, parameters)
    mock.unit_dir = parameters.get('unit_dir', '/etc/systemd/system')
    mock.denied = False
    mock.never_ready = False


def _check_allowed(mock):
    if mock.denied:
        raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')


def _exec_start(mock, name):
    try:
        with open(os.path.join(mock.unit_dir, name), encoding='utf-8') as f:
            for line in f:
                if line.startswith('ExecStart='):
                    argv = line[len('ExecStart='):].split()
                    return [(argv[0], argv, False, 0, 0, 0, 0, 0, 0, 0)]
    except OSError:
        pass
    return []


def _unit(mock, name):
    return mockobject.objects[mock.units[name]]


def _refresh(mock, name):
    '''Reads the unit's file again, as systemd does on load and reload.'''
    exists = os.path.exists(os.path.join(mock.unit_dir, name))
    unit = _unit(mock, name)
    changes = {'LoadState': 'loaded' if exists else 'not-found'}
    if not exists:
        changes['UnitFileState'] = ''
    elif unit.Get(UNIT_IFACE, 'UnitFileState') == '':
        changes['UnitFileState'] = 'disabled'
    unit.UpdateProperties(UNIT_IFACE, changes)
    unit.UpdateProperties(SERVICE_IFACE, {
        'ExecStart': dbus.Array(_exec_start(mock, name), signature='(sasbttttuii)')})


def _set_state(mock, name, active, pid):
    _unit(mock, name).UpdateProperties(UNIT_IFACE, {'ActiveState': active})
    _unit(mock, name).UpdateProperties(SERVICE_IFACE, {'MainPID': dbus.UInt32(pid)})
    return False


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    name = str(name)
    if name not in self.units:
        path = f'{PATH_PREFIX}/unit/{escape_unit_name(name)}'
        self.units[name] = path
        self.AddObject(path, UNIT_IFACE, {
            'Id': name, 'Names': [name], 'LoadState': 'not-found', 'ActiveState': 'inactive',
            'UnitFileState': '',
        }, [])
        mockobject.objects[path].AddProperties(SERVICE_IFACE, {
            'MainPID': dbus.UInt32(0),
            'ExecStart': dbus.Array([], signature='(sasbttttuii)'),
        })
    _refresh(self, name)
    return self.units[name]


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    _check_allowed(self)
    for name in self.units:
        _refresh(self, name)


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)')
def EnableUnitFiles(self, files, _runtime, _force):
    _check_allowed(self)
    changes = []
    for name in map(str, files):
        path = os.path.join(self.unit_dir, name)
        if not os.path.exists(path):
            raise dbus.exceptions.DBusException(f'Unit file {name} does not exist.',
                                                name='org.freedesktop.DBus.Error.FileNotFound')
        self.LoadUnit(name)
        _unit(self, name).UpdateProperties(UNIT_IFACE, {'UnitFileState': 'enabled'})
        changes.append(('symlink', f'/etc/systemd/system/multi-user.target.wants/{name}', path))
    return (False, dbus.Array(changes, signature='(sss)'))


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def DisableUnitFiles(self, files, _runtime):
    _check_allowed(self)
    changes = []
    for name in map(str, files):
        if name in self.units:
            _unit(self, name).UpdateProperties(UNIT_IFACE, {'UnitFileState': 'disabled'})
            changes.append(('unlink', f'/etc/systemd/system/multi-user.target.wants/{name}', ''))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, _mode):
    _check_allowed(self)
    name = str(name)
    if name not in self.units or _unit(self, name).Get(UNIT_IFACE, 'LoadState') != 'loaded':
        raise dbus.exceptions.DBusException(f'Unit {name} not found.', name='org.freedesktop.systemd1.NoSuchUnit')
    _set_state(self, name, 'activating', FAKE_PID)
    if not self.never_ready:
        GLib.timeout_add(PENDING_MS, _set_state, self, name, 'active', FAKE_PID)
    self.next_job_id += 1
    return f'{PATH_PREFIX}/job/{self.next_job_id}'


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, _mode):
    _check_allowed(self)
    name = str(name)
    if name not in self.units:
        raise dbus.exceptions.DBusException(f'Unit {name} not loaded.', name='org.freedesktop.systemd1.NoSuchUnit')
    _set_state(self, name, 'deactivating', FAKE_PID)
    GLib.timeout_add(PENDING_MS, _set_state, self, name, 'inactive', 0)
    self.next_job_id += 1
    return f'{PATH_PREFIX}/job/{self.next_job_id}'


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetDenied(self, denied):
    self.denied = bool(denied)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetNeverReady(self, never_ready):
    self.never_ready = bool(never_ready)

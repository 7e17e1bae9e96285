# -*- coding: utf-8 -*-
# Running orvistarctl on the managed host for the modules of this collection:
# the common options, the command line, and the JSON it prints. The modules
# never read the program's human text.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json


def common_options():
    """The options every module of the collection takes."""
    return dict(
        orvistarctl=dict(type='str', default='orvistarctl'),
        nic=dict(type='str'),
        password_file=dict(type='path', no_log=False),
    )


def device_selection_options():
    """macs or all: which devices a job serves."""
    return dict(
        macs=dict(type='list', elements='str'),
        all=dict(type='bool', default=False),
    )


def check_selection(module):
    macs = module.params.get('macs') or []
    if bool(macs) == bool(module.params.get('all')):
        module.fail_json(msg='give the devices with macs (a list) or all: true, not both and not neither')


def selection_args(module):
    if module.params.get('all'):
        return ['--all']
    args = []
    for mac in module.params.get('macs') or []:
        args += ['--mac', mac]
    return args


def normalize_mac(text):
    """00:0a:1b:2c:3d:4e, 000a1b2c3d4e or 00-0A-1B-2C-3D-4E as orvistarctl prints it."""
    digits = ''.join(c for c in text if c not in ':-').upper()
    if len(digits) != 12:
        return text.upper()
    return '-'.join(digits[i:i + 2] for i in range(0, 12, 2))


class Orvistarctl(object):
    """orvistarctl with the module's common options."""

    def __init__(self, module):
        self.module = module
        self.program = module.get_bin_path(module.params['orvistarctl'], required=True) \
            if '/' not in module.params['orvistarctl'] else module.params['orvistarctl']

    def _common(self, with_password=True):
        args = []
        if self.module.params.get('nic'):
            args += ['--nic', self.module.params['nic']]
        if with_password and self.module.params.get('password_file'):
            args += ['--password-file', self.module.params['password_file']]
        return args

    def run(self, command, args, with_password=True, ok_codes=(0,)):
        """Runs a command with --json; returns (rc, parsed JSON or None, stderr)."""
        cmd = [self.program] + command + self._common(with_password) + args + ['--json']
        rc, out, err = self.module.run_command(cmd)
        data = None
        if out.strip():
            try:
                data = json.loads(out)
            except ValueError:
                self.module.fail_json(msg='orvistarctl printed no JSON', rc=rc, stdout=out, stderr=err)
        if rc == 2:
            self.module.fail_json(msg='orvistarctl refused the job: %s' % err.strip(), rc=rc, stderr=err)
        if rc not in ok_codes and data is None:
            self.module.fail_json(msg='orvistarctl failed: %s' % err.strip(), rc=rc, stderr=err)
        return rc, data, err

    def search(self, cycles=None, family=None):
        """The devices of the search, as dicts with the keys of search --json."""
        args = []
        if cycles:
            args += ['--cycles', str(cycles)]
        if family:
            args += ['--family', 'k7710' if family == '7710' else '4410']
        rc, data, err = self.run(['search'], args, with_password=False)
        if rc != 0 or data is None:
            self.module.fail_json(msg='the search could not run: %s' % err.strip(), rc=rc, stderr=err)
        return data


def selected(module, devices):
    """The found devices the job's macs or all select, and the asked MACs not found."""
    if module.params.get('all'):
        return list(devices), []
    wanted = [normalize_mac(m) for m in module.params.get('macs') or []]
    chosen = [d for d in devices if d.get('mac') in wanted]
    found = set(d.get('mac') for d in devices)
    return chosen, [m for m in wanted if m not in found]


def would_serve(module, ctl):
    """Check mode: the MACs of the devices the job would serve, from a search
    alone; fails when an asked-for device is not found, as the job would."""
    chosen, missing = selected(module, ctl.search())
    if missing:
        module.fail_json(msg='not found by the search: %s' % ', '.join(missing), changed=False)
    return [d['mac'] for d in chosen]


def result_text(device):
    """A device's result as the command line shows it: the status with its reason or detail."""
    text = device.get('status', '')
    why = device.get('reason') or device.get('detail')
    return '%s (%s)' % (text, why) if why else text


def revision_key(text):
    """A revision text as numbers, so that 3.1 and 3.1.0 compare equal."""
    parts = []
    for piece in (text or '').strip().split('.')[:3]:
        try:
            parts.append(int(piece))
        except ValueError:
            return (text or '').strip()
    return tuple(parts + [0] * (3 - len(parts)))

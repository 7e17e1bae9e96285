#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: restart
short_description: Restart the RTUs of a site, or reset them to factory defaults
description:
  - Runs C(orvistarctl restart), or C(orvistarctl reset --yes) with I(reset=true), on the managed host.
  - A device is done when the search sees it back. The task always reports changed (outside check mode) and fails
    when any device failed or was not found.
version_added: "0.1.0"
author: Orvistar maintainers (@orvistar)
extends_documentation_fragment:
  - orvistar.fleet.orvistarctl
  - orvistar.fleet.orvistarctl.selection
options:
  reset:
    description: Reset the devices to their factory defaults (address, password, configuration) instead.
    type: bool
    default: false
  jobs:
    description: Devices served at once (1-64); devices at one address still go one after the other.
    type: int
attributes:
  check_mode:
    support: full
    description: Only the search runs; I(would_restart) names the devices.
'''

EXAMPLES = r'''
- name: Restart two devices
  orvistar.fleet.restart:
    macs:
      - 00-0A-1B-2C-3D-01
      - 00-0A-1B-2C-3D-02

- name: Reset every device of the site
  orvistar.fleet.restart:
    all: true
    reset: true
'''

RETURN = r'''
results:
  description: Every selected device with its outcome.
  returned: always
  type: list
  elements: dict
  contains:
    mac:
      description: MAC address.
      type: str
    ip:
      description: Address the device was reached at.
      type: str
    result:
      description: orvistarctl's numeric result (0 success, 4 login, 2 restart or 3 reset refused, 80 not back).
      type: int
    text:
      description: The outcome in words.
      type: str
would_restart:
  description: MACs of the devices a run would restart (check mode).
  returned: always
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvistar.fleet.plugins.module_utils.orvistarctl import (
    Orvistarctl, check_selection, common_options, device_selection_options, result_text, selection_args, would_serve)


def main():
    options = common_options()
    options.update(device_selection_options())
    options.update(reset=dict(type='bool', default=False), jobs=dict(type='int'))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    check_selection(module)
    p = module.params
    ctl = Orvistarctl(module)
    if module.check_mode:
        macs = would_serve(module, ctl)
        module.exit_json(changed=bool(macs), results=[], would_restart=macs)
    args = selection_args(module)
    if p['reset']:
        args.append('--yes')
    if p['jobs'] is not None:
        args += ['--jobs', str(p['jobs'])]
    rc, data, err = ctl.run(['reset' if p['reset'] else 'restart'], args, ok_codes=(0, 1, 3))
    results, failed = [], []
    for d in (data or {}).get('devices', []):
        if d.get('status') != 'Success':
            failed.append('%s (%s)' % (d.get('mac'), result_text(d) if d.get('found') else 'not found'))
        results.append(dict(mac=d.get('mac'), ip=d.get('ip', ''), result=d.get('result', -1),
                            text=result_text(d) if d.get('found') else 'not found by the search'))
    if failed or rc != 0:
        module.fail_json(msg='%s failed for %s' % ('reset' if p['reset'] else 'restart',
                                                  ', '.join(failed or ['(run ended early)'])),
                         results=results, changed=True, would_restart=[], stderr=err)
    module.exit_json(changed=True, results=results, would_restart=[])


if __name__ == '__main__':
    main()

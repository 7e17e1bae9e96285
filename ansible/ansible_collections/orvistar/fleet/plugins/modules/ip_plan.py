#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: ip_plan
short_description: Give the RTUs of a site the addresses of its address sheet
description:
  - Runs C(orvistarctl set-ip --plan) on the managed host with the site's address sheet (a CSV with C(mac) and C(ip)
    columns, comma or semicolon separated).
  - Devices already at their planned address are skipped, so a second run changes nothing.
  - The task fails on a plan error (with the sheet's line numbers), on a device the search did not find, and on a
    failed change (with the MACs).
version_added: "0.1.0"
author: Orvistar maintainers (@orvistar)
extends_documentation_fragment:
  - orvistar.fleet.orvistarctl
options:
  plan:
    description: The address sheet on the managed host.
    type: path
    required: true
  jobs:
    description: Devices changed at once (1-64); devices at one address still go one after the other.
    type: int
attributes:
  check_mode:
    support: full
    description: Runs C(set-ip --dry-run), which searches and contacts no device; I(would_change) names the devices.
'''

EXAMPLES = r'''
- name: Commission the new devices of the site from its sheet
  orvistar.fleet.ip_plan:
    plan: /srv/sites/north/addresses.csv
    jobs: 4
'''

RETURN = r'''
results:
  description: Every device of the plan with its outcome.
  returned: always
  type: list
  elements: dict
  contains:
    mac:
      description: MAC address.
      type: str
    ip:
      description: Address the device had.
      type: str
    new_ip:
      description: Its planned address.
      type: str
    result:
      description: orvistarctl's numeric result (0 success, 4 login, 5 failed, 51-54 address mode, 80 not seen back).
      type: int
    text:
      description: The outcome in words.
      type: str
would_change:
  description: MACs of the devices a run would move (check mode).
  returned: always
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvistar.fleet.plugins.module_utils.orvistarctl import (
    Orvistarctl, common_options, result_text)


def main():
    options = common_options()
    options.update(plan=dict(type='path', required=True), jobs=dict(type='int'))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    p = module.params
    ctl = Orvistarctl(module)
    if module.check_mode:
        rc, data, err = ctl.run(['set-ip'], ['--plan', p['plan'], '--dry-run'], ok_codes=(0, 1))
        devices = (data or {}).get('devices', [])
        results = [dict(mac=d['mac'], ip=d['ip'], new_ip=d['new_ip'], result=0 if d['action'] != 'not found' else -1,
                        text=d['action']) for d in devices]
        would = [d['mac'] for d in devices if d['action'] == 'would change']
        missing = [d['mac'] for d in devices if d['action'] == 'not found']
        if missing:
            module.fail_json(msg='not found by the search: %s' % ', '.join(missing), results=results,
                             would_change=would, changed=False)
        module.exit_json(changed=bool(would), results=results, would_change=would)

    args = ['--plan', p['plan'], '--yes']
    if p['jobs'] is not None:
        args += ['--jobs', str(p['jobs'])]
    rc, data, err = ctl.run(['set-ip'], args, ok_codes=(0, 1, 3))
    results, failed, changed = [], [], False
    for d in (data or {}).get('devices', []):
        status = d.get('status')
        changed = changed or status == 'Success'
        if status not in ('Success', 'Skipped'):
            failed.append('%s (%s)' % (d.get('mac'), result_text(d) if d.get('found') else 'not found'))
        results.append(dict(mac=d.get('mac'), ip=d.get('ip', ''), new_ip=d.get('new_ip', ''), result=d.get('result', -1),
                            text=result_text(d) if d.get('found') else 'not found by the search'))
    if failed or rc != 0:
        module.fail_json(msg='set-ip failed for %s' % ', '.join(failed or ['(run ended early)']), results=results,
                         changed=changed, would_change=[], stderr=err)
    module.exit_json(changed=changed, results=results, would_change=[])


if __name__ == '__main__':
    main()

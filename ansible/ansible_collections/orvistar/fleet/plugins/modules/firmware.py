#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Bring the RTUs of a site to one firmware revision
description:
  - Searches the site's LAN with C(orvistarctl), then runs C(orvistarctl upgrade --expect-revision) on the managed host
    for the devices that do not run I(revision) yet.
  - A device is done when the search sees it back running I(revision); devices already at I(revision) are skipped
    and never contacted, so a second run changes nothing.
  - The task fails when any device failed or was not found.
version_added: "0.1.0"
author: Orvistar maintainers (@orvistar)
extends_documentation_fragment:
  - orvistar.fleet.orvistarctl
  - orvistar.fleet.orvistarctl.selection
options:
  image:
    description: The firmware image (C(.q6p)) on the managed host.
    type: path
    required: true
  revision:
    description: The revision the image carries and the devices must run afterwards, C(3.1.4).
    type: str
    required: true
  jobs:
    description: Devices upgraded at once (1-64); devices at one address still go one after the other.
    type: int
  verify_timeout:
    description: Seconds a restarting device is looked for (default is the C(Verify Timeout) setting, 90).
    type: int
  canary:
    description: Upgrade the first N devices alone; the rest only when all N succeeded.
    type: int
  max_failures:
    description: Start no further device once this many failed.
    type: int
  force:
    description: Upgrade devices that already run I(revision) too.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: Reports in I(would_upgrade) which devices would be upgraded; only the search runs.
'''

EXAMPLES = r'''
- name: Every device of the site at 3.1.4, eight at a time, the first two alone
  orvistar.fleet.firmware:
    image: /srv/firmware/k7710-3.1.4.q6p
    revision: 3.1.4
    all: true
    jobs: 8
    canary: 2
    password_file: /etc/orvistar/passwords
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
      description: orvistarctl's numeric result (0 success, 4 login, 1 transfer, 80 not back as asked, -1 not found).
      type: int
    text:
      description: The outcome in words, C(Success (verified 3.1.4)), C(Skipped (already 3.1.4)).
      type: str
    revision_before:
      description: Revision before the run.
      type: str
    revision_after:
      description: Revision the device was seen back with (before, for a skipped device).
      type: str
would_upgrade:
  description: MACs of the devices a run would upgrade (check mode, or a run that had none to upgrade).
  returned: always
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvistar.fleet.plugins.module_utils.orvistarctl import (
    Orvistarctl, check_selection, common_options, device_selection_options, result_text, revision_key, selected)


def main():
    options = common_options()
    options.update(device_selection_options())
    options.update(image=dict(type='path', required=True), revision=dict(type='str', required=True),
                jobs=dict(type='int'), verify_timeout=dict(type='int'), canary=dict(type='int'),
                max_failures=dict(type='int'), force=dict(type='bool', default=False))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    check_selection(module)
    p = module.params
    ctl = Orvistarctl(module)
    found = ctl.search()
    chosen, missing = selected(module, found)
    before = dict((d['mac'], d.get('firmware', '')) for d in found)
    outdated = [d['mac'] for d in chosen if p['force'] or revision_key(d.get('firmware')) != revision_key(p['revision'])]
    not_found = [dict(mac=m, ip='', result=-1, text='not found by the search', revision_before='',
                      revision_after='') for m in missing]
    if module.check_mode or not outdated:
        results = [dict(mac=d['mac'], ip=d.get('ip', ''), result=0,
                        text='Skipped (already %s)' % p['revision'] if d['mac'] not in outdated else 'would upgrade',
                        revision_before=before[d['mac']], revision_after=before[d['mac']]) for d in chosen]
        if missing:
            module.fail_json(msg='not found by the search: %s' % ', '.join(missing), results=results + not_found,
                             would_upgrade=outdated, changed=False)
        module.exit_json(changed=bool(outdated) and module.check_mode, results=results, would_upgrade=outdated)

    args = [p['image'], '--expect-revision', p['revision']]
    for mac in outdated:
        args += ['--mac', mac]
    for name, flag in (('jobs', '--jobs'), ('verify_timeout', '--verify-timeout'), ('canary', '--canary'),
                       ('max_failures', '--max-failures')):
        if p[name] is not None:
            args += [flag, str(p[name])]
    if p['force']:
        args.append('--force')
    rc, data, err = ctl.run(['upgrade'], args, ok_codes=(0, 1, 3))
    ran = dict((d['mac'], d) for d in (data or {}).get('devices', []))
    results, failed, changed = [], [], False
    for d in chosen:
        mac = d['mac']
        r = ran.get(mac)
        if r is None:  # at revision already: not given to the run
            results.append(dict(mac=mac, ip=d.get('ip', ''), result=0, text='Skipped (already %s)' % p['revision'],
                                revision_before=before[mac], revision_after=before[mac]))
            continue
        after = (r.get('verify') or {}).get('revision_after') or ''
        status = r.get('status')
        changed = changed or status == 'Success'
        if status not in ('Success', 'Skipped'):
            failed.append(mac)
        results.append(dict(mac=mac, ip=r.get('ip', ''), result=r.get('result', -1), text=result_text(r),
                            revision_before=before.get(mac, ''), revision_after=after or before.get(mac, '')))
    results += not_found
    failed += missing
    if failed or rc != 0:
        module.fail_json(msg='devices failed or were not found: %s' % ', '.join(failed or ['(run ended early)']),
                         results=results, changed=changed, would_upgrade=outdated, stderr=err)
    module.exit_json(changed=changed, results=results, would_upgrade=outdated)


if __name__ == '__main__':
    main()

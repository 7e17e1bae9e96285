#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: config_backup
short_description: Keep a copy of the RTUs' configurations on the site's gateway
description:
  - Runs C(orvistarctl export --dir) on the managed host into a scratch folder inside I(dest), then puts each
    device's file into I(dest) under the name C(export --dir) gives it (model and MAC).
  - A file is written only when its content is new or differs from the file already there; an unchanged
    configuration leaves the file and its time untouched, so a second run reports nothing changed.
  - The task fails when any device failed or was not found; the files of the others are kept.
version_added: "0.1.0"
author: Orvistar maintainers (@orvistar)
extends_documentation_fragment:
  - orvistar.fleet.orvistarctl
  - orvistar.fleet.orvistarctl.selection
options:
  dest:
    description: Folder on the managed host for the configuration files; made when missing.
    type: path
    required: true
attributes:
  check_mode:
    support: partial
    description: Only the search runs; I(would_backup) names the devices. Whether their files would change is
      not known without reading the devices, so I(changed) is false.
'''

EXAMPLES = r'''
- name: Back up every device of the site
  orvistar.fleet.config_backup:
    dest: /var/backups/orvistar
    all: true
'''

RETURN = r'''
files:
  description: The configuration file of every device backed up, changed or not, in name order.
  returned: always
  type: list
  elements: str
written:
  description: The files this run wrote (new or changed).
  returned: always
  type: list
  elements: str
would_backup:
  description: MACs of the devices a run would read (check mode).
  returned: always
  type: list
  elements: str
'''

import filecmp
import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvistar.fleet.plugins.module_utils.orvistarctl import (
    Orvistarctl, check_selection, common_options, device_selection_options, result_text, selection_args, would_serve)


def main():
    options = common_options()
    options.update(device_selection_options())
    options.update(dest=dict(type='path', required=True))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    check_selection(module)
    dest = module.params['dest']
    ctl = Orvistarctl(module)
    if module.check_mode:
        module.exit_json(changed=False, files=[], written=[], would_backup=would_serve(module, ctl))

    if not os.path.isdir(dest):
        os.makedirs(dest, 0o750)
    scratch = tempfile.mkdtemp(prefix='.orvistar-export-', dir=dest)
    try:
        rc, data, err = ctl.run(['export'], ['--dir', scratch] + selection_args(module), ok_codes=(0, 1, 3))
        files, written, failed = [], [], []
        for d in (data or {}).get('devices', []):
            if d.get('status') != 'Success' or not d.get('file'):
                failed.append('%s: %s' % (d.get('mac'), result_text(d) if d.get('found') else 'not found'))
                continue
            target = os.path.join(dest, os.path.basename(d['file']))
            if not (os.path.exists(target) and filecmp.cmp(d['file'], target, shallow=False)):
                module.atomic_move(d['file'], target)
                written.append(target)
            files.append(target)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    files.sort()
    written.sort()
    if failed or rc != 0:
        module.fail_json(msg='; '.join(failed) or 'the export ended early', files=files, written=written,
                         changed=bool(written), stderr=err)
    module.exit_json(changed=bool(written), files=files, written=written, would_backup=[])


if __name__ == '__main__':
    main()

#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: devices
short_description: Find the K7710 and Tramix 4410 RTUs of a site
description:
  - Runs C(orvistarctl search --json) on the managed host (the site's gateway) and returns the devices that answer the
    broadcast search on its LAN.
  - Changes nothing, on the devices or the host.
version_added: "0.1.0"
author: Orvistar maintainers (@orvistar)
extends_documentation_fragment:
  - orvistar.fleet.orvistarctl
options:
  cycles:
    description: Length of the search in one-second rounds (default is the C(Search_Timeout) setting).
    type: int
  family:
    description: Search one family only.
    type: str
    choices: ['7710', '4410']
attributes:
  check_mode:
    support: full
    description: The search changes nothing, so it also runs in check mode.
'''

EXAMPLES = r'''
- name: Gather the site's devices
  orvistar.fleet.devices:
    nic: 10.77.0.1
  register: site

- name: Only the Tramix 4410 controllers, with a longer search
  orvistar.fleet.devices:
    family: '4410'
    cycles: 6
'''

RETURN = r'''
devices:
  description: The devices found, in the order they answered.
  returned: always
  type: list
  elements: dict
  contains:
    mac:
      description: MAC address, C(00-0A-1B-2C-3D-4E).
      type: str
    ip:
      description: IPv4 address the device reports.
      type: str
    model:
      description: Model name.
      type: str
    server_name:
      description: The device's server name.
      type: str
    firmware:
      description: Firmware revision, C(3.1.4).
      type: str
    netmask:
      description: Subnet mask.
      type: str
    gateway:
      description: Gateway address.
      type: str
    lock:
      description: C(Lock) or C(Unlock).
      type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvistar.fleet.plugins.module_utils.orvistarctl import Orvistarctl, common_options

KEYS = ('mac', 'ip', 'model', 'server_name', 'firmware', 'netmask', 'gateway', 'lock')


def main():
    options = common_options()
    options.update(cycles=dict(type='int'), family=dict(type='str', choices=['7710', '4410']))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    found = Orvistarctl(module).search(module.params['cycles'], module.params['family'])
    module.exit_json(changed=False, devices=[dict((k, d.get(k, '')) for k in KEYS) for d in found])


if __name__ == '__main__':
    main()

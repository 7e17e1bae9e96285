# -*- coding: utf-8 -*-
# The options every module of the collection shares.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):

    DOCUMENTATION = r'''
options:
  orvistarctl:
    description: The program to run, a path or a name looked up on the managed host's PATH.
    type: str
    default: orvistarctl
  nic:
    description:
      - IPv4 address of the host interface to search on and route through.
      - Default is the interface orvistarctl chooses (the C(NIC_IP) setting, else the first usable one).
    type: str
  password_file:
    description:
      - File on the managed host with the devices' passwords (lines C(MAC,PASSWORD) and lines with a password
        alone), mode 600 or stricter; passed as C(--password-file).
    type: path
notes:
  - Needs orvistarctl on the managed host (package C(orvistar-cli)); jobs that contact devices need the right to
    add host routes (root, or C(cap_net_admin) on orvistarctl).
'''

    SELECTION = r'''
options:
  macs:
    description: The devices by MAC address. Give I(macs) or I(all).
    type: list
    elements: str
  all:
    description: Every device the search finds.
    type: bool
    default: false
'''

#!/usr/bin/python3
"""Dahua device simulator: the same as 'foreign_devsim.py dahua' (see foreign_devsim.py --help)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import foreign_devsim  # noqa: E402

sys.exit(foreign_devsim.protocol_main("dahua"))

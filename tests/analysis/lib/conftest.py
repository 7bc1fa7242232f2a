"""Shared helpers of the kernel tests: plain-Python references and the
strided layouts every kernel must read alike."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

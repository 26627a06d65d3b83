"""The program under test, where its traces go, and the tools beside this test."""

import os
import sys


PROGRAM = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build/vantorel-drive"
ARTIFACTS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "artifacts"
TITLE = "Vantorel Drive"

E2E = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROBE = os.path.join(E2E, "desktop-probe")
WEBDAV_SERVER = os.path.join(E2E, "..", "support", "webdav-server")

#!/usr/bin/python3
"""A standard CTAP client over PC/SC: python-fido2's own PC/SC transport
selects the FIDO applet on the card in the given reader and asks for
authenticatorGetInfo. Exit 77 (skip) when python-fido2 or pyscard is not
installed, 1 when the card cannot be used, 0 after printing the versions."""
import sys

try:
    from fido2.ctap2 import Ctap2
    from fido2.pcsc import CtapPcscDevice
except ImportError as error:
    print("python3-fido2 with pyscard is not installed (%s)" % error)
    sys.exit(77)

reader = sys.argv[1]
devices = [d for d in CtapPcscDevice.list_devices(reader) if repr(d) == "CtapPcscDevice(%s)" % reader]
if not devices:
    print("no CTAP device in reader %r" % reader)
    sys.exit(1)
info = Ctap2(devices[0]).get_info()
print("versions:", " ".join(info.versions))
print("aaguid:", info.aaguid.hex() if isinstance(info.aaguid, bytes) else info.aaguid)
devices[0].close()

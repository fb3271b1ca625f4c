"""python-fido2's side of vireo-bench-credentials. With "make" it sets PIN
1234 on the virtual key (the CTAPHID key in $VIREO_VHID_DIR) and makes 25
discoverable credentials over 5 relying parties. With "list N" it takes a
credential management token once, then lists the credentials N times
(metadata, relying parties, each one's credentials) and prints the CPU time
of this process spent in each listing, in microseconds, one a line; the
interpreter's start-up and the token are outside. Exits 77 when
python-fido2 is missing."""
import glob
import os
import socket
import sys
import time

try:
    from fido2.ctap2 import Ctap2
    from fido2.ctap2.credman import CredentialManagement
    from fido2.ctap2.pin import ClientPin
    from fido2.hid import CtapHidDevice
    from fido2.hid.base import CtapHidConnection, HidDescriptor
except ImportError:
    sys.exit(77)


class VhidConnection(CtapHidConnection):
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(path)
        self.sock.settimeout(30)

    def close(self):
        self.sock.close()

    def write_packet(self, data):
        self.sock.send(b"W\x00" + bytes(data))

    def read_packet(self):
        while True:
            message = self.sock.recv(128)
            if message[:1] == b"I":
                return message[2:66]


def main():
    directory = os.environ["VIREO_VHID_DIR"]
    path = next(p for p in glob.glob(os.path.join(directory, "*.vhid")) if "ctaphid" in p)
    ctap = Ctap2(CtapHidDevice(HidDescriptor(path, 0x2C7B, 0xFC26, 64, 64), VhidConnection(path)))
    client_pin = ClientPin(ctap)
    protocol = client_pin.protocol
    if sys.argv[1] == "make":
        client_pin.set_pin("1234")
        token = client_pin.get_pin_token("1234", ClientPin.PERMISSION.MAKE_CREDENTIAL)
        for site in range(5):
            for person in range(5):
                user = {"id": b"user-%d-%d" % (site, person), "name": "user%d@site%d" % (person, site),
                        "displayName": "User %d" % person}
                cdh = os.urandom(32)
                ctap.make_credential(cdh, {"id": "site%d.example" % site, "name": "Site %d" % site}, user,
                                     [{"type": "public-key", "alg": -7}], options={"rk": True},
                                     pin_uv_param=protocol.authenticate(token, cdh),
                                     pin_uv_protocol=protocol.VERSION)
        return 0
    rounds = int(sys.argv[2])
    token = client_pin.get_pin_token("1234", ClientPin.PERMISSION.CREDENTIAL_MGMT)
    credman = CredentialManagement(ctap, protocol, token)
    for _ in range(rounds):
        start = time.process_time()
        credman.get_metadata()
        count = 0
        for rp in credman.enumerate_rps():
            count += len(credman.enumerate_creds(rp[CredentialManagement.RESULT.RP_ID_HASH]))
        spent = time.process_time() - start
        if count != 25:
            print("listed %d credentials" % count, file=sys.stderr)
            return 1
        print("%.1f" % (spent * 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())

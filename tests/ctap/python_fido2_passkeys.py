"""python-fido2 as the independent client of `vireo fido credentials`: with
"make" it sets PIN 1234 on the virtual key over its vhid CTAPHID socket and
makes three discoverable credentials (two at example.com, one at
example.org); with "find RPID CREDID" it signs in at RPID with that
credential and exits 3 when the key no longer has it. Exits 77 when
python-fido2 is missing."""
import glob
import os
import socket
import sys

try:
    from fido2.ctap import CtapError
    from fido2.ctap2 import Ctap2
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
    if sys.argv[1] == "make":
        client_pin = ClientPin(ctap)
        client_pin.set_pin("1234")
        protocol = client_pin.protocol
        token = client_pin.get_pin_token("1234", ClientPin.PERMISSION.MAKE_CREDENTIAL)
        for rp, user in [("example.com", {"id": b"alice-id", "name": "alice", "displayName": "Alice"}),
                         ("example.com", {"id": b"bob-id", "name": "bob", "displayName": "Bob"}),
                         ("example.org", {"id": b"carol-id", "name": "carol"})]:
            cdh = os.urandom(32)
            att = ctap.make_credential(cdh, {"id": rp}, user, [{"type": "public-key", "alg": -7}],
                                       options={"rk": True}, pin_uv_param=protocol.authenticate(token, cdh),
                                       pin_uv_protocol=protocol.VERSION)
            print(rp, user["name"], att.auth_data.credential_data.credential_id.hex())
        return 0
    rp_id, credential_id = sys.argv[2], bytes.fromhex(sys.argv[3])
    try:
        ctap.get_assertion(rp_id, os.urandom(32), allow_list=[{"type": "public-key", "id": credential_id}])
    except CtapError as error:
        if error.code == CtapError.ERR.NO_CREDENTIALS:
            return 3
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A standard CTAP 2.1 client (python-fido2) enrolls, names, lists and
removes fingerprints on the virtual key's sensor over its vhid CTAPHID
socket. Run with VIREO_VHID_DIR set; exits 77 when python-fido2 is missing."""
import glob
import os
import socket
import sys

try:
    from fido2.ctap2 import Ctap2
    from fido2.ctap2.bio import FPBioEnrollment
    from fido2.ctap2.pin import ClientPin
    from fido2.hid import CtapHidDevice
    from fido2.hid.base import CtapHidConnection, HidDescriptor
except ImportError:
    sys.exit(77)


class VhidConnection(CtapHidConnection):
    """One vhid connection: 'W' writes an output report, 'I' brings an input report."""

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
    path = next(p for p in glob.glob(os.path.join(directory, "*.vhid")) if "-ctaphid" in p)
    device = CtapHidDevice(HidDescriptor(path, 0x2C7B, 0xFC26, 64, 64), VhidConnection(path))
    ctap = Ctap2(device)
    client_pin = ClientPin(ctap)
    client_pin.set_pin("1234")
    token = client_pin.get_pin_token("1234", ClientPin.PERMISSION.BIO_ENROLL)
    bio = FPBioEnrollment(ctap, client_pin.protocol, token)

    info = bio.get_fingerprint_sensor_info()
    assert info[FPBioEnrollment.RESULT.MAX_SAMPLES_REQUIRED] == 4, info
    context = bio.enroll()
    template_id = None
    while template_id is None:
        template_id = context.capture()
    bio.set_name(template_id, "Thumb")
    listed = bio.enumerate_enrollments()
    assert listed == {template_id: "Thumb"}, listed
    bio.remove_enrollment(template_id)
    assert bio.enumerate_enrollments() == {}
    print("python-fido2: enrolled, named, listed and removed template", template_id.hex())


if __name__ == "__main__":
    main()

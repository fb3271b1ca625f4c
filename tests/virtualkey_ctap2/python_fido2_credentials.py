"""A standard CTAP2 client (python-fido2) makes discoverable credentials on
the virtual key over its vhid CTAPHID socket, signs in with them, and lists,
renames and deletes them through credential management (the 0x0A command on
CTAP 2.1 keys, its 0x41 preview on older ones). Run with VIREO_VHID_DIR set;
argument "2.1" or "2.0" says which kind of key runs; "2.1 pcsc READER" talks
to the card in that PC/SC reader instead. Exits 77 when python-fido2 (or,
for PC/SC, pyscard) is missing."""
import glob
import hashlib
import os
import socket
import sys

try:
    from fido2.attestation import PackedAttestation
    from fido2.ctap import CtapError
    from fido2.ctap2 import Ctap2
    from fido2.ctap2.credman import CredentialManagement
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


def expect_error(code, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except CtapError as error:
        assert error.code == code, (error.code, code)
        return
    raise AssertionError("no error %s" % code)


ES256 = [{"type": "public-key", "alg": -7}]
R = CredentialManagement.RESULT


def main():
    v21 = sys.argv[1] == "2.1"
    if len(sys.argv) > 3 and sys.argv[2] == "pcsc":
        try:
            from fido2.pcsc import CtapPcscDevice
        except ImportError:
            sys.exit(77)
        reader = sys.argv[3]
        device = next(d for d in CtapPcscDevice.list_devices(reader) if repr(d) == "CtapPcscDevice(%s)" % reader)
    else:
        directory = os.environ["VIREO_VHID_DIR"]
        path = next(p for p in glob.glob(os.path.join(directory, "*.vhid")) if "ctaphid" in p)
        device = CtapHidDevice(HidDescriptor(path, 0x2C7B, 0xFC26, 64, 64), VhidConnection(path))
    ctap = Ctap2(device)
    if v21:
        assert ctap.info.options.get("credMgmt") is True, ctap.info.options
        assert "credentialMgmtPreview" not in ctap.info.options
    else:
        assert ctap.info.options.get("credentialMgmtPreview") is True, ctap.info.options
        assert "credMgmt" not in ctap.info.options
    assert ctap.info.max_creds_in_list == 8, ctap.info.max_creds_in_list
    client_pin = ClientPin(ctap)
    protocol = client_pin.protocol
    client_pin.set_pin("1234")
    P = ClientPin.PERMISSION
    token = client_pin.get_pin_token("1234", P.MAKE_CREDENTIAL | P.GET_ASSERTION | P.CREDENTIAL_MGMT)

    def make(rp, user, rk=True):
        cdh = os.urandom(32)
        att = ctap.make_credential(cdh, rp, user, ES256, options={"rk": rk},
                                   pin_uv_param=protocol.authenticate(token, cdh), pin_uv_protocol=protocol.VERSION)
        assert att.fmt == "packed", att.fmt
        PackedAttestation().verify(att.att_statement, att.auth_data, cdh)
        assert att.auth_data.rp_id_hash == hashlib.sha256(rp["id"].encode()).digest()
        assert att.auth_data.flags & 0x45 == 0x45, att.auth_data.flags  # UP, UV, AT
        return att.auth_data.credential_data

    alice = {"id": b"alice-id", "name": "alice@example.com", "displayName": "Alice"}
    bob = {"id": b"bob-id", "name": "bob@example.com", "displayName": "Bob"}
    carol = {"id": b"carol-id", "name": "carol"}
    made = {
        "alice": make({"id": "example.com", "name": "Example"}, alice),
        "bob": make({"id": "example.com", "name": "Example"}, bob),
        "carol": make({"id": "example.org"}, carol),
    }
    make({"id": "example.net"}, {"id": b"dave-id", "name": "dave"}, rk=False)

    # Signing in without an allow list finds both of example.com, newest first.
    cdh = os.urandom(32)
    assertions = ctap.get_assertions("example.com", cdh)
    assert [a.user["id"] for a in assertions] == [b"bob-id", b"alice-id"], [a.user for a in assertions]
    for assertion, name in zip(assertions, ["bob", "alice"]):
        assertion.verify(cdh, made[name].public_key)
        assert assertion.credential["id"] == made[name].credential_id
    # A credential that is not discoverable is found only through its id.
    expect_error(CtapError.ERR.NO_CREDENTIALS, ctap.get_assertion, "example.net", cdh)

    credman = CredentialManagement(ctap, protocol, token)
    meta = credman.get_metadata()
    assert meta[R.EXISTING_CRED_COUNT] == 3 and meta[R.MAX_REMAINING_COUNT] == 21, meta
    rps = credman.enumerate_rps()
    assert sorted(r[R.RP]["id"] for r in rps) == ["example.com", "example.org"], rps
    for r in rps:
        assert r[R.RP_ID_HASH] == hashlib.sha256(r[R.RP]["id"].encode()).digest()
    creds = credman.enumerate_creds(hashlib.sha256(b"example.com").digest())
    assert sorted(c[R.USER]["name"] for c in creds) == ["alice@example.com", "bob@example.com"], creds
    for c in creds:
        name = "alice" if c[R.USER]["id"] == b"alice-id" else "bob"
        assert c[R.CREDENTIAL_ID]["id"] == made[name].credential_id
        assert c[R.PUBLIC_KEY] == dict(made[name].public_key), c[R.PUBLIC_KEY]

    alice_descriptor = {"id": made["alice"].credential_id, "type": "public-key"}
    credman.update_user_info(alice_descriptor, {"id": b"alice-id", "name": "alice@example.net", "displayName": "A."})
    creds = credman.enumerate_creds(hashlib.sha256(b"example.com").digest())
    users = {c[R.USER]["id"]: c[R.USER] for c in creds}
    assert users[b"alice-id"] == {"id": b"alice-id", "name": "alice@example.net", "displayName": "A."}, users
    expect_error(CtapError.ERR.INVALID_PARAMETER, credman.update_user_info, alice_descriptor,
                 {"id": b"someone-else", "name": "x"})

    credman.delete_cred(alice_descriptor)
    expect_error(CtapError.ERR.NO_CREDENTIALS, ctap.get_assertion, "example.com", cdh, allow_list=[alice_descriptor])
    assert [a.user["id"] for a in ctap.get_assertions("example.com", cdh)] == [b"bob-id"]
    expect_error(CtapError.ERR.NO_CREDENTIALS, credman.delete_cred, alice_descriptor)
    assert credman.get_metadata()[R.EXISTING_CRED_COUNT] == 2

    # The authentication value covers the parameters; a "next" without a begin is refused.
    bad = CredentialManagement(ctap, protocol, os.urandom(32))
    expect_error(CtapError.ERR.PIN_AUTH_INVALID, bad.get_metadata)
    expect_error(CtapError.ERR.NOT_ALLOWED, credman.enumerate_rps_next)
    if v21:
        # A token without the credential management permission does not do.
        limited = client_pin.get_pin_token("1234", P.MAKE_CREDENTIAL | P.GET_ASSERTION)
        expect_error(CtapError.ERR.PIN_AUTH_INVALID, CredentialManagement(ctap, protocol, limited).get_metadata)
        token = client_pin.get_pin_token("1234", P.MAKE_CREDENTIAL | P.CREDENTIAL_MGMT)
        credman = CredentialManagement(ctap, protocol, token)

    # 25 credentials in all (the one that is not discoverable counts too).
    for i in range(22):
        make({"id": "fill.example"}, {"id": b"user-%d" % i, "name": "user %d" % i})
    assert credman.get_metadata()[R.MAX_REMAINING_COUNT] == 0
    expect_error(CtapError.ERR.KEY_STORE_FULL, make, {"id": "fill.example"}, {"id": b"one-more", "name": "x"})
    print("python-fido2: made, asserted, listed, renamed and deleted discoverable credentials (CTAP %s)" % sys.argv[1])


if __name__ == "__main__":
    main()

/*
 * Creates, uses and manages the key's ES256 credentials for CTAP2 commands. A request map is
 * parsed and its parameters checked, then the pinUvAuthParam is tested against the token in use,
 * and only after that does the credential store in the key state change. Replies that span several
 * commands share a cursor in the power-cycle state: the first command fills it with ids, each
 * follow-up takes the front one, and an unrelated command in between drops it. Signatures cover
 * the authenticator data followed by the clientDataHash and are made through OpenSSL with the
 * credential's own private key.
 */
#include "virtualkey/Ctap2Credentials.h"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "virtualkey/Ctap2Authenticator.h"
#include "virtualkey/Ctap2Cbor.h"
#include "virtualkey/Ctap2Crypto.h"
#include "virtualkey/KeyState.h"

namespace vireo::vk {
namespace {

constexpr uint8_t kCredentialExcluded = 0x19;   // CTAP2_ERR_CREDENTIAL_EXCLUDED
constexpr uint8_t kUnsupportedAlgorithm = 0x26;  // CTAP2_ERR_UNSUPPORTED_ALGORITHM
constexpr uint8_t kUnsupportedOption = 0x2B;     // CTAP2_ERR_UNSUPPORTED_OPTION
constexpr uint8_t kInvalidOption = 0x2C;         // CTAP2_ERR_INVALID_OPTION
constexpr uint8_t kNoCredentials = 0x2E;         // CTAP2_ERR_NO_CREDENTIALS
constexpr uint8_t kLimitExceeded = 0x15;         // CTAP2_ERR_LIMIT_EXCEEDED

constexpr int64_t kAlgEs256 = -7;
constexpr uint64_t kProtocolOne = 1;
// Bits of the flags byte in the authenticator data: user present, user verified, and attested
// credential data attached.
constexpr uint8_t kFlagUp = 0x01;
constexpr uint8_t kFlagUv = 0x04;
constexpr uint8_t kFlagAt = 0x40;
constexpr size_t kMaxTextBytes = 64;  // rp and user texts the key keeps
constexpr size_t kMaxUserIdBytes = 64;

Ctap2Reply Status(uint8_t u1Status) { return Ctap2Reply{u1Status, {}}; }
Ctap2Reply Ok(std::vector<uint8_t> cbor = {}) { return Ctap2Reply{ctap2::kOk, std::move(cbor)}; }

// ---------------------------------------------------------------------------
// ES256 keys

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives the raw forms that StoredCredential keeps and LoadKeyPair expects: a 32-byte big-endian
// private scalar and the 64-byte point x || y. On false the outputs may be partly filled and must
// be discarded.
bool MakeKeyPair(std::vector<uint8_t>& privateKey, std::vector<uint8_t>& publicKey) {
  const pinproto::Key key = pinproto::GenerateKeyPair();
  std::array<uint8_t, 64> xy{};
  if (!key || !pinproto::PublicPoint(key, xy)) return false;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return false;
  privateKey.assign(32, 0);
  // Pads on the left with zeros, so a scalar with leading zero bytes still takes 32 bytes;
  // LoadKeyPair refuses any other length.
  const bool ok = BN_bn2binpad(raw, privateKey.data(), 32) == 32;
  BN_clear_free(raw);
  publicKey.assign(xy.begin(), xy.end());
  return ok;
}

// Rebuilds the OpenSSL key from the stored bytes for each signature. A wrong length or any OpenSSL
// failure gives a null key, which Sign turns into an empty signature.
Pkey LoadKeyPair(const StoredCredential& credential) {
  if (credential.privateKey.size() != 32 || credential.publicKey.size() != 64) return {};
  uint8_t encoded[65];
  // 0x04 marks an uncompressed point, so the public key is 1 + 32 + 32 = 65 bytes.
  encoded[0] = 0x04;
  std::copy(credential.publicKey.begin(), credential.publicKey.end(), encoded + 1);
  BIGNUM* scalar = BN_bin2bn(credential.privateKey.data(), 32, nullptr);
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  const bool built = scalar != nullptr && builder &&
                     OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
                     OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) == 1 &&
                     OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded) == 1;
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(built ? OSSL_PARAM_BLD_to_param(builder.get()) : nullptr,
                                                           OSSL_PARAM_free);
  // The builder holds only a pointer to the BIGNUM until OSSL_PARAM_BLD_to_param copies it, so the
  // scalar must live up to here. After that it is wiped and freed on the success and failure paths
  // alike.
  BN_clear_free(scalar);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                             EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return {};
  }
  return Pkey(pkey);
}

// A DER ECDSA signature over SHA-256(data); empty when OpenSSL fails.
std::vector<uint8_t> Sign(const StoredCredential& credential, std::span<const uint8_t> data) {
  const Pkey key = LoadKeyPair(credential);
  if (!key) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, data.data(), data.size()) != 1) {
    return {};
  }
  std::vector<uint8_t> signature(length);
  if (EVP_DigestSign(md.get(), signature.data(), &length, data.data(), data.size()) != 1) return {};
  // The first call gave only an upper bound. The two integers in a DER signature vary in length,
  // so the final size is known after the second call and the spare bytes are cut off.
  signature.resize(length);
  return signature;
}

// `publicKey` must hold 64 bytes, x then y. The labels 1, 3, -1, -2, -3 are in canonical order, as
// they encode to 0x01, 0x03, 0x20, 0x21, 0x22.
void WriteCoseKey(CborWriter& w, const std::vector<uint8_t>& publicKey) {
  w.Map(5);
  w.Uint(1).Int(2);           // kty EC2
  w.Uint(3).Int(kAlgEs256);   // alg ES256
  w.Int(-1).Int(1);           // crv P-256
  w.Int(-2).ByteString(std::span<const uint8_t>(publicKey.data(), 32));
  w.Int(-3).ByteString(std::span<const uint8_t>(publicKey.data() + 32, 32));
}

std::vector<uint8_t> CoseKeyBytes(const std::vector<uint8_t>& publicKey) {
  CborWriter w;
  WriteCoseKey(w, publicKey);
  return w.Take();
}

// ---------------------------------------------------------------------------
// Request pieces

// A map with text keys (entities, descriptors, options); nothing when the
// item is not such a map or repeats a key.
std::optional<std::map<std::string, const cbor_item_t*>> TextMap(const cbor_item_t* item) {
  // The pointers in the result are borrowed from `item`, so the request that owns it must outlive
  // the map.
  if (!CborIsMap(item) || !cbor_map_is_definite(item)) return std::nullopt;
  std::map<std::string, const cbor_item_t*> out;
  const cbor_pair* pairs = cbor_map_handle(item);
  for (size_t i = 0; i < cbor_map_size(item); ++i) {
    const auto key = CborText(pairs[i].key);
    if (!key || !out.emplace(*key, pairs[i].value).second) return std::nullopt;
  }
  return out;
}

// Null for an absent name; the typed reads turn that into an empty result, so absent and wrongly
// typed look alike unless the caller tests the pointer first.
const cbor_item_t* Member(const std::map<std::string, const cbor_item_t*>& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

struct UserEntity {
  std::vector<uint8_t> id;
  std::string name;
  std::string displayName;
};

// {"id": bytes, "name"?: text, "displayName"?: text}.
uint8_t ReadUser(const cbor_item_t* item, UserEntity& user) {
  const auto map = TextMap(item);
  if (!map) return ctap2::kCborUnexpectedType;
  const auto id = CborByteString(Member(*map, "id"));
  if (!id) return ctap2::kMissingParameter;
  if (id->empty() || id->size() > kMaxUserIdBytes) return ctap2::kInvalidParameter;
  user.id = *id;
  // Both names are optional. One left out keeps its empty string, which WriteUser omits from
  // replies and an update stores as a removal.
  for (const auto& [name, target] : {std::pair<const char*, std::string*>{"name", &user.name},
                                     std::pair<const char*, std::string*>{"displayName", &user.displayName}}) {
    if (const cbor_item_t* value = Member(*map, name)) {
      const auto text = CborText(value);
      if (!text) return ctap2::kCborUnexpectedType;
      *target = text->substr(0, kMaxTextBytes);
    }
  }
  return ctap2::kOk;
}

// A PublicKeyCredentialDescriptor's id: {"id": bytes, "type": text}.
std::optional<std::vector<uint8_t>> DescriptorId(const cbor_item_t* item) {
  const auto map = TextMap(item);
  if (!map) return std::nullopt;
  if (!CborText(Member(*map, "type"))) return std::nullopt;
  return CborByteString(Member(*map, "id"));
}

// A list of descriptors (allow or exclude list).
uint8_t ReadDescriptorList(const cbor_item_t* item, std::vector<std::vector<uint8_t>>& ids) {
  if (!CborIsArray(item)) return ctap2::kCborUnexpectedType;
  // The count is checked before any descriptor is read. An empty list is accepted and adds no ids.
  if (cbor_array_size(item) > kMaxCredentialCountInList) return kLimitExceeded;
  for (size_t i = 0; i < cbor_array_size(item); ++i) {
    const auto id = DescriptorId(cbor_array_handle(item)[i]);
    if (!id) return ctap2::kCborUnexpectedType;
    ids.push_back(*id);
  }
  return ctap2::kOk;
}

// An empty optional means the option was not sent, which is not the same as false: getAssertion
// refuses rk with either value, and makeCredential refuses up only when it is sent as false.
struct Options {
  std::optional<bool> rk, up, uv;
};

uint8_t ReadOptions(const CborRequestMap& request, uint64_t key, Options& options) {
  if (!request.Has(key)) return ctap2::kOk;
  const auto map = TextMap(request.Get(key));
  if (!map) return ctap2::kCborUnexpectedType;
  for (const auto& [name, value] : *map) {
    // The value must be a boolean even for names not known here; such names are then ignored.
    const auto flag = CborBool(value);
    if (!flag) return ctap2::kCborUnexpectedType;
    if (name == "rk") options.rk = flag;
    if (name == "up") options.up = flag;
    if (name == "uv") options.uv = flag;
  }
  return ctap2::kOk;
}

// The user verification step that makeCredential and getAssertion share:
// a pinUvAuthParam over the clientDataHash with the token in use. `verified`
// tells whether the request came with one that authenticated.
uint8_t CheckPinUvAuth(KeyContext& ctx, const CborRequestMap& request, uint64_t paramKey, uint64_t protocolKey,
                       std::span<const uint8_t> clientDataHash, uint8_t u1Permission, bool required, bool& verified) {
  // Cleared first, so that each error and the accepted case without a pinUvAuthParam leave it
  // false.
  verified = false;
  // `required` is the caller's policy: makeCredential demands a token when a PIN is set or
  // alwaysUv is on, getAssertion only for alwaysUv. When not required, the request goes on
  // unverified.
  if (!request.Has(paramKey)) return required ? ctap2::kPuatRequired : ctap2::kOk;
  const auto param = CborByteString(request.Get(paramKey));
  const auto protocol = request.Has(protocolKey) ? CborUint(request.Get(protocolKey)) : std::nullopt;
  if (!param || (request.Has(protocolKey) && !protocol)) return ctap2::kCborUnexpectedType;
  if (!protocol) return ctap2::kMissingParameter;
  if (*protocol != kProtocolOne) return ctap2::kInvalidParameter;
  if (param->empty()) {
    // The platform's probe for a PIN: asked only after a touch.
    return ctx.State().clientPin.PinSet() ? ctap2::kPinInvalid : ctap2::kPinNotSet;
  }
  const bool v21 = Ctap2Authenticator::IsCtap21Key(ctx.Preset());
  // Tokens of CTAP 2.0 keys have no permission limits, so permission 0 (none needed) is asked
  // there; a 2.1 key's token must carry the permission of the command.
  if (!Ctap2TokenAuthenticates(ctx.PowerCycle().ctap2, clientDataHash, *param, v21 ? u1Permission : 0)) {
    return ctap2::kPinAuthInvalid;
  }
  verified = true;
  return ctap2::kOk;
}

// Builds the fixed 37-byte part: 32 bytes of rpId hash, 1 of flags and 4 of big-endian sign count,
// so that a count of 258 ends in 00 00 01 02. makeCredential appends the attested credential data
// to it.
std::vector<uint8_t> AuthenticatorData(const std::string& rpId, uint8_t u1Flags, uint32_t u4SignCount) {
  const auto rpIdHash = pinproto::Sha256Of({reinterpret_cast<const uint8_t*>(rpId.data()), rpId.size()});
  std::vector<uint8_t> data(rpIdHash.begin(), rpIdHash.end());
  data.push_back(u1Flags);
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(u4SignCount >> shift));
  return data;
}

pinproto::Sha256 RpIdHash(const std::string& rpId) {
  return pinproto::Sha256Of({reinterpret_cast<const uint8_t*>(rpId.data()), rpId.size()});
}

// The pointer leads into the store's vector and is invalid once a credential is added or erased.
// That is why the cursors keep ids between commands and look them up again.
StoredCredential* FindCredential(CredentialStore& store, std::span<const uint8_t> id) {
  for (StoredCredential& c : store.credentials) {
    if (std::equal(c.id.begin(), c.id.end(), id.begin(), id.end())) return &c;
  }
  return nullptr;
}

// The map head must announce exactly the fields that follow, so both names are decided before it
// is written. The keys are ordered by length: id (2), name (4), displayName (11).
void WriteUser(CborWriter& w, const StoredCredential& c, bool withNames) {
  const bool name = withNames && !c.userName.empty();
  const bool display = withNames && !c.displayName.empty();
  w.Map(1 + (name ? 1 : 0) + (display ? 1 : 0));
  w.Text("id").ByteString(c.userId);
  if (name) w.Text("name").Text(c.userName);
  if (display) w.Text("displayName").Text(c.displayName);
}

void WriteDescriptor(CborWriter& w, const std::vector<uint8_t>& id) {
  w.Map(2).Text("id").ByteString(id).Text("type").Text("public-key");
}

uint8_t WaitForUser(KeyContext& ctx, std::chrono::milliseconds timeout) {
  switch (ctx.WaitForTouch(timeout)) {
    case TouchResult::Touched:
      return ctap2::kOk;
    case TouchResult::TimedOut:
      return ctap2::kUserActionTimeout;
    case TouchResult::Cancelled:
      break;
  }
  return ctap2::kKeepAliveCancel;
}

// One assertion reply for `credential`; the sign count goes up first.
Ctap2Reply Assertion(StoredCredential& credential, std::span<const uint8_t> clientDataHash, uint8_t u1Flags,
                     bool withUser, size_t numberOfCredentials) {
  // Raised before the authenticator data is built, so the signed count is the new one. A failed
  // signature still uses up a count.
  ++credential.u4SignCount;
  std::vector<uint8_t> authData = AuthenticatorData(credential.rpId, u1Flags, credential.u4SignCount);
  std::vector<uint8_t> signed_(authData);
  signed_.insert(signed_.end(), clientDataHash.begin(), clientDataHash.end());
  const std::vector<uint8_t> signature = Sign(credential, signed_);
  if (signature.empty()) return Status(ctap2::kInvalidParameter);
  CborWriter w;
  // The three fixed fields plus the optional ones. The total is written only above 1;
  // Ctap2GetNextAssertion passes 0 to leave it out.
  w.Map(3 + (withUser ? 1 : 0) + (numberOfCredentials > 1 ? 1 : 0));
  w.Uint(1);
  WriteDescriptor(w, credential.id);
  w.Uint(2).ByteString(authData);
  w.Uint(3).ByteString(signature);
  if (withUser) {
    w.Uint(4);
    // Names only after user verification: anyone may touch a key.
    WriteUser(w, credential, (u1Flags & kFlagUv) != 0);
  }
  if (numberOfCredentials > 1) w.Uint(5).Uint(numberOfCredentials);
  return Ok(w.Take());
}

}  // namespace

// The standardBioPermissionOnly capability matters only for 2.1 keys; older ones have the preview
// form whatever it says.
CredentialManagementForm Ctap2CredentialManagementForm(const KeyPreset& preset) {
  if (!Ctap2Authenticator::IsCtap21Key(preset)) return CredentialManagementForm::Preview;
  return preset.capabilities.standardBioPermissionOnly ? CredentialManagementForm::None
                                                       : CredentialManagementForm::Command;
}

// The AAGUID is the first 16 bytes of SHA-256 over a fixed text and the big-endian model id. The
// same model id gives the same AAGUID without anything being stored; a change to the text or the
// byte order would give every model a new one.
std::array<uint8_t, 16> Ctap2Aaguid(const KeyPreset& preset) {
  const uint8_t model[] = {static_cast<uint8_t>(preset.u4ModelId >> 24), static_cast<uint8_t>(preset.u4ModelId >> 16),
                           static_cast<uint8_t>(preset.u4ModelId >> 8), static_cast<uint8_t>(preset.u4ModelId)};
  std::vector<uint8_t> seed{'v', 'i', 'r', 'e', 'o', '-', 'a', 'a', 'g', 'u', 'i', 'd'};
  seed.insert(seed.end(), std::begin(model), std::end(model));
  const auto digest = pinproto::Sha256Of(seed);
  std::array<uint8_t, 16> aaguid{};
  std::copy(digest.begin(), digest.begin() + 16, aaguid.begin());
  return aaguid;
}

// A listing survives only its own follow-ups: getNextAssertion keeps the assertion ids but drops
// the management lists, the two management commands do the reverse, and other commands drop both.
// Emptying the id lists is enough to end a listing, as a follow-up that finds none answers
// kNotAllowed.
void Ctap2EndCursors(KeyContext& ctx, uint8_t u1Command) {
  CredentialCursor& cursor = ctx.PowerCycle().credentialCursor;
  if (u1Command != kCtap2GetNextAssertion) {
    cursor.assertionIds.clear();
    cursor.assertionClientDataHash.clear();
  }
  if (u1Command != kCtap2CredentialManagement && u1Command != kCtap2CredentialManagementPreview) {
    cursor.rpIds.clear();
    cursor.credentialIds.clear();
  }
}

// ---------------------------------------------------------------------------
// authenticatorMakeCredential

Ctap2Reply Ctap2MakeCredential(KeyContext& ctx, std::span<const uint8_t> cbor, std::chrono::milliseconds touchTimeout) {
  // 1 clientDataHash, 2 rp, 3 user, 4 pubKeyCredParams, 5 excludeList,
  // 6 extensions, 7 options, 8 pinUvAuthParam, 9 pinUvAuthProtocol.
  CborRequestMap request;
  if (const uint8_t status = request.Parse(cbor); status != ctap2::kOk) return Status(status);
  // Presence of all four is settled before any type is looked at, so a missing parameter outranks
  // a wrongly typed one.
  if (!request.Has(1) || !request.Has(2) || !request.Has(3) || !request.Has(4)) return Status(ctap2::kMissingParameter);
  const auto clientDataHash = CborByteString(request.Get(1));
  const auto rp = TextMap(request.Get(2));
  if (!clientDataHash || !rp || !CborIsArray(request.Get(4))) return Status(ctap2::kCborUnexpectedType);
  const auto rpId = CborText(Member(*rp, "id"));
  if (!rpId) return Status(ctap2::kMissingParameter);
  if (rpId->empty() || rpId->size() > 253) return Status(ctap2::kInvalidParameter);
  std::string rpName;
  if (const cbor_item_t* name = Member(*rp, "name")) {
    const auto text = CborText(name);
    if (!text) return Status(ctap2::kCborUnexpectedType);
    rpName = text->substr(0, kMaxTextBytes);
  }
  UserEntity user;
  if (const uint8_t status = ReadUser(request.Get(3), user); status != ctap2::kOk) return Status(status);

  bool es256 = false;
  const cbor_item_t* algorithms = request.Get(4);
  // The loop does not stop at ES256: later entries are still checked, and a malformed one refuses
  // the request. Well-formed entries for other algorithms are passed over.
  for (size_t i = 0; i < cbor_array_size(algorithms); ++i) {
    const auto entry = TextMap(cbor_array_handle(algorithms)[i]);
    if (!entry) return Status(ctap2::kCborUnexpectedType);
    const auto alg = CborInt(Member(*entry, "alg"));
    const auto type = CborText(Member(*entry, "type"));
    if (!alg || !type) return Status(ctap2::kCborUnexpectedType);
    if (*alg == kAlgEs256 && *type == "public-key") es256 = true;
  }
  if (!es256) return Status(kUnsupportedAlgorithm);

  std::vector<std::vector<uint8_t>> excluded;
  if (request.Has(5)) {
    if (const uint8_t status = ReadDescriptorList(request.Get(5), excluded); status != ctap2::kOk) return Status(status);
  }
  Options options;
  if (const uint8_t status = ReadOptions(request, 7, options); status != ctap2::kOk) return Status(status);
  // An optional without a value does not equal false, so this refuses only an up option explicitly
  // sent as false.
  if (options.up == false) return Status(kInvalidOption);
  const ClientPinState& pin = ctx.State().clientPin;
  // Built-in verification without a token is not offered: a platform asks for one.
  if (options.uv == true && !request.Has(8)) return Status(kUnsupportedOption);

  bool verified = false;
  // For an empty pinUvAuthParam the touch comes first. CheckPinUvAuth then answers it with an
  // error on every path, so such a request never creates a credential.
  if (request.Has(8) && CborByteString(request.Get(8)) && CborByteString(request.Get(8))->empty()) {
    if (const uint8_t status = WaitForUser(ctx, touchTimeout); status != ctap2::kOk) return Status(status);
  }
  if (const uint8_t status = CheckPinUvAuth(ctx, request, 8, 9, *clientDataHash, permission::kMakeCredential,
                                            pin.PinSet() || pin.alwaysUv, verified);
      status != ctap2::kOk) {
    return Status(status);
  }

  CredentialStore& store = ctx.State().credentials;
  for (const auto& id : excluded) {
    const StoredCredential* c = FindCredential(store, id);
    // The relying party must match too: an excluded id that belongs to another one is passed over.
    // The result of the touch is ignored, so the same status is answered after a touch, a timeout
    // or a cancel.
    if (c != nullptr && c->rpId == *rpId) {
      (void)WaitForUser(ctx, touchTimeout);
      return Status(kCredentialExcluded);
    }
  }
  const bool discoverable = options.rk.value_or(false);
  // A discoverable credential replaces the one of the same user at the same relying party.
  const auto same = std::find_if(store.credentials.begin(), store.credentials.end(), [&](const StoredCredential& c) {
    return discoverable && c.discoverable && c.rpId == *rpId && c.userId == user.id;
  });
  // A replacement needs no free slot, because the old credential is erased, so a full store still
  // takes it. For a credential that is not discoverable `same` is the end and a free slot is
  // required. Checked before the touch, so the user is not asked in vain.
  if (same == store.credentials.end() && store.Remaining() == 0) return Status(ctap2::kKeyStoreFull);

  // Up to this point the store is unchanged; a timeout or cancel leaves it as it was.
  if (const uint8_t status = WaitForUser(ctx, touchTimeout); status != ctap2::kOk) return Status(status);

  StoredCredential credential;
  credential.id.resize(kCredentialIdLength);
  ctx.RandomBytes(credential.id.data(), credential.id.size());
  credential.rpId = *rpId;
  credential.rpName = rpName;
  credential.userId = user.id;
  credential.userName = user.name;
  credential.displayName = user.displayName;
  credential.discoverable = discoverable;
  if (!MakeKeyPair(credential.privateKey, credential.publicKey)) return Status(ctap2::kInvalidParameter);

  // 0x01 | 0x40 = 0x41 without a verified token, 0x45 with one.
  const uint8_t u1Flags = kFlagUp | kFlagAt | (verified ? kFlagUv : 0);
  std::vector<uint8_t> authData = AuthenticatorData(*rpId, u1Flags, credential.u4SignCount);
  const auto aaguid = Ctap2Aaguid(ctx.Preset());
  authData.insert(authData.end(), aaguid.begin(), aaguid.end());
  // The id is preceded by its length in two big-endian bytes. The public key after it has no
  // length field, since its CBOR map shows where it ends.
  authData.push_back(static_cast<uint8_t>(credential.id.size() >> 8));
  authData.push_back(static_cast<uint8_t>(credential.id.size()));
  authData.insert(authData.end(), credential.id.begin(), credential.id.end());
  const std::vector<uint8_t> coseKey = CoseKeyBytes(credential.publicKey);
  authData.insert(authData.end(), coseKey.begin(), coseKey.end());

  // Packed self attestation: the credential's own key signs.
  std::vector<uint8_t> signed_(authData);
  signed_.insert(signed_.end(), clientDataHash->begin(), clientDataHash->end());
  const std::vector<uint8_t> signature = Sign(credential, signed_);
  // Signing comes before the store is touched, so a failure here keeps the credential that would
  // have been replaced.
  if (signature.empty()) return Status(ctap2::kInvalidParameter);

  // The erase must come first: push_back may reallocate the vector and invalidate `same`.
  // Appending keeps the store in order of creation, on which the newest-first search of
  // Ctap2GetAssertion depends.
  if (same != store.credentials.end()) store.credentials.erase(same);
  store.credentials.push_back(std::move(credential));

  CborWriter w;
  // Keys 1 to 3 are the format, the authenticator data and the attestation statement. "alg" and
  // "sig" are equally long, so their bytes decide the order.
  w.Map(3);
  w.Uint(1).Text("packed");
  w.Uint(2).ByteString(authData);
  w.Uint(3).Map(2).Text("alg").Int(kAlgEs256).Text("sig").ByteString(signature);
  return Ok(w.Take());
}

// ---------------------------------------------------------------------------
// authenticatorGetAssertion and authenticatorGetNextAssertion

Ctap2Reply Ctap2GetAssertion(KeyContext& ctx, std::span<const uint8_t> cbor, std::chrono::milliseconds touchTimeout) {
  // 1 rpId, 2 clientDataHash, 3 allowList, 4 extensions, 5 options,
  // 6 pinUvAuthParam, 7 pinUvAuthProtocol.
  CborRequestMap request;
  if (const uint8_t status = request.Parse(cbor); status != ctap2::kOk) return Status(status);
  if (!request.Has(1) || !request.Has(2)) return Status(ctap2::kMissingParameter);
  const auto rpId = CborText(request.Get(1));
  const auto clientDataHash = CborByteString(request.Get(2));
  if (!rpId || !clientDataHash) return Status(ctap2::kCborUnexpectedType);
  std::vector<std::vector<uint8_t>> allowed;
  const bool allowList = request.Has(3);
  if (allowList) {
    if (const uint8_t status = ReadDescriptorList(request.Get(3), allowed); status != ctap2::kOk) return Status(status);
  }
  Options options;
  if (const uint8_t status = ReadOptions(request, 5, options); status != ctap2::kOk) return Status(status);
  // Whether a credential is discoverable is settled when it is made, so rk is refused here with
  // either value.
  if (options.rk.has_value()) return Status(kUnsupportedOption);
  if (options.uv == true && !request.Has(6)) return Status(kUnsupportedOption);
  // Without the option a touch is needed. With up sent as false there is no wait and the
  // user-present flag stays clear.
  const bool userPresence = options.up.value_or(true);
  const ClientPinState& pin = ctx.State().clientPin;

  if (request.Has(6) && CborByteString(request.Get(6)) && CborByteString(request.Get(6))->empty()) {
    if (const uint8_t status = WaitForUser(ctx, touchTimeout); status != ctap2::kOk) return Status(status);
  }
  bool verified = false;
  // Unlike in makeCredential, a PIN that is set does not by itself demand a token. Without one the
  // reply lacks the user-verified flag, and Assertion leaves the user's names out.
  if (const uint8_t status = CheckPinUvAuth(ctx, request, 6, 7, *clientDataHash, permission::kGetAssertion,
                                            pin.alwaysUv, verified);
      status != ctap2::kOk) {
    return Status(status);
  }

  // Most recent first.
  CredentialStore& store = ctx.State().credentials;
  // Pointers into the store, valid here because this function neither adds nor erases credentials.
  std::vector<StoredCredential*> found;
  for (auto it = store.credentials.rbegin(); it != store.credentials.rend(); ++it) {
    if (it->rpId != *rpId) continue;
    const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const auto& id) { return id == it->id; });
    // With an allow list any listed credential counts, discoverable or not; without one only
    // discoverable credentials are offered.
    if (allowList ? listed : it->discoverable) found.push_back(&*it);
  }
  if (userPresence) {
    if (const uint8_t status = WaitForUser(ctx, touchTimeout); status != ctap2::kOk) return Status(status);
  }
  // Answered after the touch, so when user presence is asked for, an empty result also waits for
  // the user.
  if (found.empty()) return Status(kNoCredentials);

  const uint8_t u1Flags = (userPresence ? kFlagUp : 0) | (verified ? kFlagUv : 0);
  CredentialCursor& cursor = ctx.PowerCycle().credentialCursor;
  if (allowList) found.resize(1);  // the platform chose: one assertion
  cursor.assertionIds.clear();
  // The first credential is answered now and the others wait as ids. With three found, the reply
  // says 3, the cursor holds two ids, and two getNextAssertion calls empty it. After an allow list
  // it stays empty, which also drops what an earlier command left.
  for (size_t i = 1; i < found.size(); ++i) cursor.assertionIds.push_back(found[i]->id);
  cursor.assertionClientDataHash = *clientDataHash;
  cursor.u1AssertionFlags = u1Flags;
  // The user entity goes only with a discoverable credential.
  return Assertion(*found.front(), *clientDataHash, u1Flags, found.front()->discoverable, found.size());
}

Ctap2Reply Ctap2GetNextAssertion(KeyContext& ctx, std::span<const uint8_t> cbor) {
  if (!cbor.empty()) return Status(ctap2::kInvalidLength);
  CredentialCursor& cursor = ctx.PowerCycle().credentialCursor;
  if (cursor.assertionIds.empty()) return Status(ctap2::kNotAllowed);
  // Copied, because erasing the front element would leave a reference to it dangling.
  const std::vector<uint8_t> id = cursor.assertionIds.front();
  cursor.assertionIds.erase(cursor.assertionIds.begin());
  StoredCredential* credential = FindCredential(ctx.State().credentials, id);
  if (credential == nullptr) return Status(kNoCredentials);
  // No new touch or token check: the hash and flags are those of the getAssertion that filled the
  // cursor. An allow list leaves no ids behind, so credentials reached here are discoverable and
  // carry their user entity.
  return Assertion(*credential, cursor.assertionClientDataHash, cursor.u1AssertionFlags, true, 0);
}

// ---------------------------------------------------------------------------
// authenticatorCredentialManagement

namespace {

// The subcommands are contiguous from 1 to 7; the range check in Ctap2CredentialManagement relies
// on that.
constexpr uint64_t kGetCredsMetadata = 0x01;
constexpr uint64_t kEnumerateRpsBegin = 0x02;
constexpr uint64_t kEnumerateRpsGetNextRp = 0x03;
constexpr uint64_t kEnumerateCredentialsBegin = 0x04;
constexpr uint64_t kEnumerateCredentialsGetNextCredential = 0x05;
constexpr uint64_t kDeleteCredential = 0x06;
constexpr uint64_t kUpdateUserInformation = 0x07;

// The loop has no break, so among credentials of one relying party the last stored non-empty name
// wins. `total` comes only with the first reply of a listing and adds key 5.
std::vector<uint8_t> RpReply(const CredentialStore& store, const std::string& rpId, std::optional<size_t> total) {
  std::string rpName;
  for (const StoredCredential& c : store.credentials) {
    if (c.discoverable && c.rpId == rpId && !c.rpName.empty()) rpName = c.rpName;
  }
  CborWriter w;
  w.Map(total ? 3 : 2);
  w.Uint(3).Map(rpName.empty() ? 1 : 2).Text("id").Text(rpId);
  if (!rpName.empty()) w.Text("name").Text(rpName);
  const auto hash = RpIdHash(rpId);
  w.Uint(4).ByteString(hash);
  if (total) w.Uint(5).Uint(*total);
  return w.Take();
}

// Names are written without a check of their own: a listing can only be started with an
// authenticated token. `total` adds key 9, which must stay between 8 and 0x0A to keep the keys
// ascending.
std::vector<uint8_t> CredentialReply(const StoredCredential& c, std::optional<size_t> total) {
  CborWriter w;
  w.Map(total ? 5 : 4);
  w.Uint(6);
  WriteUser(w, c, true);
  w.Uint(7);
  WriteDescriptor(w, c.id);
  w.Uint(8);
  WriteCoseKey(w, c.publicKey);
  if (total) w.Uint(9).Uint(*total);
  w.Uint(0x0A).Uint(1);  // credProtect: userVerificationOptional
  return w.Take();
}

}  // namespace

Ctap2Reply Ctap2CredentialManagement(KeyContext& ctx, uint8_t u1Command, std::span<const uint8_t> cbor) {
  // 1 subCommand, 2 subCommandParams, 3 pinUvAuthProtocol, 4 pinUvAuthParam.
  CborRequestMap request;
  if (const uint8_t status = request.Parse(cbor); status != ctap2::kOk) return Status(status);
  // Absent parameters pass here. Once this holds, the CborUint and CborByteString results of
  // present ones can be dereferenced below without another check.
  const bool typesOk = (!request.Has(1) || CborUint(request.Get(1))) && (!request.Has(2) || CborIsMap(request.Get(2))) &&
                       (!request.Has(3) || CborUint(request.Get(3))) && (!request.Has(4) || CborByteString(request.Get(4)));
  if (!typesOk) return Status(ctap2::kCborUnexpectedType);
  if (!request.Has(1)) return Status(ctap2::kMissingParameter);
  const uint64_t subCommand = *CborUint(request.Get(1));
  if (subCommand < kGetCredsMetadata || subCommand > kUpdateUserInformation) return Status(ctap2::kInvalidSubcommand);

  CredentialStore& store = ctx.State().credentials;
  CredentialCursor& cursor = ctx.PowerCycle().credentialCursor;
  // The two get-next subcommands carry no pinUvAuthParam. They can only continue a cursor that an
  // authenticated begin subcommand has filled, and answer kNotAllowed when it is empty.
  if (subCommand != kEnumerateRpsGetNextRp && subCommand != kEnumerateCredentialsGetNextCredential) {
    if (!request.Has(4)) return Status(ctap2::kPuatRequired);
    if (!request.Has(3)) return Status(ctap2::kMissingParameter);
    if (*CborUint(request.Get(3)) != kProtocolOne) return Status(ctap2::kInvalidParameter);
    // The authenticated message is the subcommand byte followed by the parameters exactly as sent:
    // just 0x01 for the metadata request without parameters, 0x04 and the encoded map for listing
    // credentials. Encoding the map again could give other bytes and fail a valid request.
    std::vector<uint8_t> message{static_cast<uint8_t>(subCommand)};
    const auto params = request.Raw(2);
    message.insert(message.end(), params.begin(), params.end());
    // The preview command predates permissions: any token of the key will do.
    const uint8_t u1Permission =
        u1Command == kCtap2CredentialManagement ? permission::kCredentialManagement : uint8_t{0};
    if (!Ctap2TokenAuthenticates(ctx.PowerCycle().ctap2, message, *CborByteString(request.Get(4)), u1Permission)) {
      return Status(ctap2::kPinAuthInvalid);
    }
  }
  std::map<int64_t, const cbor_item_t*> params;
  // Decoded after the token check, so a bad pinUvAuthParam is answered before a bad key in the
  // parameters. The items in `params` are borrowed from `request`.
  if (request.Has(2)) {
    if (const uint8_t status = CborReadNestedMap(request.Get(2), false, params); status != ctap2::kOk) {
      return Status(status);
    }
  }
  const auto param = [&](int64_t key) -> const cbor_item_t* {
    auto it = params.find(key);
    return it == params.end() ? nullptr : it->second;
  };
  const auto discoverableCount = static_cast<size_t>(std::count_if(
      store.credentials.begin(), store.credentials.end(), [](const StoredCredential& c) { return c.discoverable; }));

  switch (subCommand) {
    case kGetCredsMetadata: {
      CborWriter w;
      // Remaining() is the same figure that makeCredential tests before it answers that the store
      // is full.
      w.Map(2).Uint(1).Uint(discoverableCount).Uint(2).Uint(store.Remaining());
      return Ok(w.Take());
    }
    case kEnumerateRpsBegin: {
      cursor.rpIds.clear();
      for (const StoredCredential& c : store.credentials) {
        // Each relying party is listed once, in the order of its first credential. Credentials for
        // a, b and a give the list a, b: the reply names a with a total of 2, and b waits in the
        // cursor.
        if (c.discoverable && std::find(cursor.rpIds.begin(), cursor.rpIds.end(), c.rpId) == cursor.rpIds.end()) {
          cursor.rpIds.push_back(c.rpId);
        }
      }
      if (cursor.rpIds.empty()) return Status(kNoCredentials);
      const std::string first = cursor.rpIds.front();
      const size_t total = cursor.rpIds.size();
      cursor.rpIds.erase(cursor.rpIds.begin());
      return Ok(RpReply(store, first, total));
    }
    case kEnumerateRpsGetNextRp: {
      if (cursor.rpIds.empty()) return Status(ctap2::kNotAllowed);
      const std::string next = cursor.rpIds.front();
      cursor.rpIds.erase(cursor.rpIds.begin());
      return Ok(RpReply(store, next, std::nullopt));
    }
    case kEnumerateCredentialsBegin: {
      if (param(1) == nullptr) return Status(ctap2::kMissingParameter);
      // The length is not checked: a hash that is not 32 bytes long matches nothing below and ends
      // in kNoCredentials.
      const auto hash = CborByteString(param(1));
      if (!hash) return Status(ctap2::kCborUnexpectedType);
      cursor.credentialIds.clear();
      const StoredCredential* first = nullptr;
      for (const StoredCredential& c : store.credentials) {
        const auto rpHash = RpIdHash(c.rpId);
        if (!c.discoverable || !std::equal(rpHash.begin(), rpHash.end(), hash->begin(), hash->end())) continue;
        // The first match goes into this reply and the others into the cursor, so the total is the
        // cursor's size plus one.
        if (first == nullptr) {
          first = &c;
        } else {
          cursor.credentialIds.push_back(c.id);
        }
      }
      if (first == nullptr) return Status(kNoCredentials);
      return Ok(CredentialReply(*first, cursor.credentialIds.size() + 1));
    }
    case kEnumerateCredentialsGetNextCredential: {
      if (cursor.credentialIds.empty()) return Status(ctap2::kNotAllowed);
      const std::vector<uint8_t> id = cursor.credentialIds.front();
      cursor.credentialIds.erase(cursor.credentialIds.begin());
      // Looked up again by id, since no pointer into the store is kept between commands.
      const StoredCredential* c = FindCredential(store, id);
      if (c == nullptr) return Status(kNoCredentials);
      return Ok(CredentialReply(*c, std::nullopt));
    }
    case kDeleteCredential:
    case kUpdateUserInformation: {
      if (param(2) == nullptr || (subCommand == kUpdateUserInformation && param(3) == nullptr)) {
        return Status(ctap2::kMissingParameter);
      }
      const auto id = DescriptorId(param(2));
      if (!id) return Status(ctap2::kCborUnexpectedType);
      StoredCredential* c = FindCredential(store, *id);
      // A credential that is not discoverable is answered as if it did not exist, in line with the
      // listings, which skip it too.
      if (c == nullptr || !c->discoverable) return Status(kNoCredentials);
      // A deletion or update would make a running listing stale, so both lists end here. This
      // comes before the user entity is read, so an update refused below ends them as well.
      cursor.rpIds.clear();
      cursor.credentialIds.clear();
      if (subCommand == kDeleteCredential) {
        // Compares with the local copy in `id`, not with c->id, because the elements move while
        // the vector is compacted. `c` is invalid afterwards, so the reply must not use it.
        std::erase_if(store.credentials, [&](const StoredCredential& s) { return s.id == *id; });
        return Ok();
      }
      UserEntity user;
      if (const uint8_t status = ReadUser(param(3), user); status != ctap2::kOk) return Status(status);
      // The user id cannot be changed, only the two names; a different id refuses the update
      // before anything is written.
      if (user.id != c->userId) return Status(ctap2::kInvalidParameter);
      // Fields left out are removed.
      c->userName = user.name;
      c->displayName = user.displayName;
      return Ok();
    }
    // The range check above keeps other values out, so this is reached only if a subcommand is
    // added to the range without a case here.
    default:
      break;
  }
  return Status(ctap2::kInvalidSubcommand);
}

}  // namespace vireo::vk

// The credentials the key's authenticator holds. Every credential it makes
// is kept here (the key wraps none into its credential ids); the
// discoverable ones (made with the `rk` option) are those that
// getAssertion finds without an allow list and that credential management
// lists. At most kMaxCredentials in all.
//
//   fido.credentials.list.count 1
//   fido.credentials.list.0.rpid example.com
//   fido.credentials.list.0.userid 0102
//   ...
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vireo::vk {

struct StoredCredential {
  std::vector<uint8_t> id;          // the credential id (random)
  std::string rpId;
  std::string rpName;               // empty: none given
  std::vector<uint8_t> userId;
  std::string userName;             // empty: none given
  std::string displayName;          // empty: none given
  std::vector<uint8_t> privateKey;  // P-256 scalar, 32 bytes
  std::vector<uint8_t> publicKey;   // x || y, 64 bytes
  uint32_t u4SignCount = 0;
  bool discoverable = true;

  template <class V>
  void VisitFields(V& v) {
    v.Field("id", id);
    v.Field("rpid", rpId);
    v.Field("rpname", rpName);
    v.Field("userid", userId);
    v.Field("username", userName);
    v.Field("displayname", displayName);
    v.Field("privatekey", privateKey);
    v.Field("publickey", publicKey);
    v.Field("signcount", u4SignCount);
    v.Field("discoverable", discoverable);
  }
};

struct CredentialStore {
  static constexpr size_t kMaxCredentials = 25;

  std::vector<StoredCredential> credentials;  // in the order they were made

  size_t Remaining() const {
    return credentials.size() >= kMaxCredentials ? 0 : kMaxCredentials - credentials.size();
  }

  template <class V>
  void VisitFields(V& v) {
    v.List("list", credentials);
  }
};

// What the authenticator remembers between commands of one power cycle: the
// assertions getNextAssertion still owes and the credential management
// enumerations in progress. Any other command ends them.
struct CredentialCursor {
  std::vector<std::vector<uint8_t>> assertionIds;  // credentials still to assert, in order
  std::vector<uint8_t> assertionClientDataHash;
  uint8_t u1AssertionFlags = 0;
  std::vector<std::string> rpIds;                    // relying parties still to list
  std::vector<std::vector<uint8_t>> credentialIds;  // credentials still to list
};

}  // namespace vireo::vk

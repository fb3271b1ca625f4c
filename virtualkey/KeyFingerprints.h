// The fingerprint templates the key holds: one identifier byte and a name
// each. One list for every command set that sees them (the legacy list
// command, CTAP2 bio enrollment, the configuration block's "enrolled" bit).
// Tests and state files may preset templates, names empty included:
//
//   fingerprints.templates.count 2
//   fingerprints.templates.0.id 1
//   fingerprints.templates.0.name Right%20thumb
//   fingerprints.templates.1.id 7
//   fingerprints.templates.1.name
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vireo::vk {

struct FingerprintTemplate {
  uint8_t u1Id = 0;
  std::string name;  // bytes as the user gave them (UTF-8); may be empty

  template <class V>
  void VisitFields(V& v) {
    v.Field("id", u1Id);
    v.Field("name", name);
  }
};

// What the sensor keeps in RAM: the enrollment in progress and whether the
// user has laid a known finger on it since power-up (older keys let such a
// user manage templates without a token).
struct SensorSession {
  bool enrolling = false;
  uint8_t u1EnrollId = 0;
  uint8_t u1Remaining = 0;
  bool verified = false;
};

struct FingerprintStore {
  std::vector<FingerprintTemplate> templates;  // in enrollment order

  bool Empty() const { return templates.empty(); }

  const FingerprintTemplate* Find(uint8_t u1Id) const {
    auto it = std::find_if(templates.begin(), templates.end(),
                           [&](const FingerprintTemplate& t) { return t.u1Id == u1Id; });
    return it == templates.end() ? nullptr : &*it;
  }

  // Adds a template, or renames the one with that identifier.
  void Put(uint8_t u1Id, std::string name) {
    for (auto& t : templates) {
      if (t.u1Id == u1Id) {
        t.name = std::move(name);
        return;
      }
    }
    templates.push_back(FingerprintTemplate{u1Id, std::move(name)});
  }

  // False when no template has that identifier.
  bool Remove(uint8_t u1Id) {
    const auto before = templates.size();
    std::erase_if(templates, [&](const FingerprintTemplate& t) { return t.u1Id == u1Id; });
    return templates.size() != before;
  }

  template <class V>
  void VisitFields(V& v) {
    v.List("templates", templates);
  }
};

}  // namespace vireo::vk

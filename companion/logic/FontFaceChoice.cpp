/*
 * Picks a font face in two steps: the installed families are filtered down to the known
 * candidates, and the choice looks only at that result.
 */
#include "companion/logic/FontFaceChoice.h"

#include <algorithm>

namespace vireo::lumo {

std::vector<std::string> MatchingFontFamilies(const std::vector<std::string>& installedFamilies) {
  std::vector<std::string> matching;
  for (const std::string& family : installedFamilies) {
    if (family == kPreferredFace || family == kSecondFace) matching.push_back(family);
  }
  return matching;
}

std::string ChooseFontFace(const std::vector<std::string>& matchingFamilies) {
  const auto has = [&](const char* name) {
    return std::find(matchingFamilies.begin(), matchingFamilies.end(), name) != matchingFamilies.end();
  };
  // The order of these checks is the preference, whatever the list's order; an empty list gives
  // the fallback.
  if (has(kPreferredFace)) return kPreferredFace;
  if (has(kSecondFace)) return kSecondFace;
  return kFallbackFace;
}

}  // namespace vireo::lumo

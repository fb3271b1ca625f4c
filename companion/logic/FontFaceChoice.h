// The face that buttons and labels use, chosen from the installed families.
#pragma once
#include <string>
#include <vector>

namespace vireo::lumo {

inline constexpr char kPreferredFace[] = "Microsoft YaHei";
inline constexpr char kSecondFace[] = "SimHei";
inline constexpr char kFallbackFace[] = "Tahoma";

// The candidates found among `installedFamilies` (exact names), in the
// order given.
std::vector<std::string> MatchingFontFamilies(const std::vector<std::string>& installedFamilies);

// "Microsoft YaHei" when installed, else "SimHei" when installed, else "Tahoma".
std::string ChooseFontFace(const std::vector<std::string>& matchingFamilies);

}  // namespace vireo::lumo

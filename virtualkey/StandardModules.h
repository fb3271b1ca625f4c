// The command modules that every virtual key gets unless told otherwise.
#pragma once

namespace vireo::vk {
class VirtualKey;

// Adds the standard modules to `key`, in the order in which they are asked.
void InstallStandardModules(VirtualKey& key);
}  // namespace vireo::vk

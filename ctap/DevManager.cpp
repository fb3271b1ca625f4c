/*
 * Turns a type code into the matching manager; every kind other than CTAPHID goes to GmDevManager.
 */
#include "ctap/DevManager.h"

namespace vireo {

std::unique_ptr<IDevManager> CreateDevManager(uint32_t typeCode, Program program) {
  const DeviceKind kind = KindFromTypeCode(typeCode);
  if (kind == DeviceKind::Ctaphid) return std::make_unique<FidoDevManager>(program);
  return std::make_unique<GmDevManager>(kind, program);
}

}  // namespace vireo

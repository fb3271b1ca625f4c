#include "companion/kit/KitResources.h"

#include <QtGlobal>

// Outside any namespace, as the resource initialiser requires.
static void InitCompanionResources() { Q_INIT_RESOURCE(companion); }

namespace lumo {
void InitKitResources() { InitCompanionResources(); }
}  // namespace lumo

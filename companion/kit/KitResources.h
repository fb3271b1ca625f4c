// The skin's pictures are compiled into the companion's UI library; a
// program or test that uses the kit calls this once before drawing.
#pragma once

namespace lumo {
void InitKitResources();
}

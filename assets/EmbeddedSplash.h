// The launcher's assets carried inside its executable: the splash picture and the monospace face.
#pragma once
#include "assets/EmbeddedAsset.h"

namespace assets {

// The 590 x 600 JPEG drawn at build time, named "__ASSET__:bitmap_Splash".
const EmbeddedAsset& splash_picture();
// Liberation Mono Regular (SIL Open Font License), metric-compatible with Courier New.
const EmbeddedAsset& monospace_font();

}  // namespace assets

// The label fonts carried inside the executable, under the asset names the views ask for.
#pragma once
#include <span>

#include "assets/EmbeddedAsset.h"

namespace assets {

// Open Sans regular and bold, served as "assets/DroidSans.ttf" and "assets/DroidSans-Bold.ttf"
// (Open Sans is the designed successor of Droid Sans).
std::span<const EmbeddedAsset> embedded_fonts();

}  // namespace assets

// Exact Euclidean distance transform (Felzenszwalb and Huttenlocher), used to
// round the maze walls and to draw their lines, and to outline the logo.
#pragma once

#include <cstdint>
#include <vector>

namespace content {

// For every cell of a w x h grid, the squared distance (in cells) to the
// nearest cell whose feature flag is set; a huge value when there is none.
std::vector<float> squared_distance(const std::vector<uint8_t>& feature, int w, int h);

}  // namespace content

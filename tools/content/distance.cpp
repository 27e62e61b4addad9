/*
 * Computes the squared Euclidean distance from each grid cell to the nearest set cell in two
 * separable passes: first down every column, then along every row of the column results. Each pass
 * calls transform_1d, which builds the lower envelope of the parabolas rooted at each entry and
 * reads the minimum at every position.
 */
#include "distance.h"

#include <algorithm>

namespace content {

namespace {

// Finite, so subtracting two INF entries gives 0 instead of NaN.
constexpr double INF = 1e20;

// One-dimensional squared distance transform of f (length n) into d; v and z
// are work arrays of n and n + 1 entries.
void transform_1d(const double* f, double* d, int n, int* v, double* z) {
    int k = 0;
    v[0] = 0;
    z[0] = -INF;
    z[1] = INF;
    for (int q = 1; q < n; ++q) {
        // s is where the parabola at q crosses the one at v[k]; envelope parabolas whose interval
        // starts at or right of s are hidden by it and are popped.
        double s = ((f[q] + double(q) * q) - (f[v[k]] + double(v[k]) * v[k])) / (2.0 * (q - v[k]));
        while (s <= z[k]) {
            --k;
            s = ((f[q] + double(q) * q) - (f[v[k]] + double(v[k]) * v[k])) / (2.0 * (q - v[k]));
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = INF;
    }
    k = 0;
    for (int q = 0; q < n; ++q) {
        while (z[k + 1] < q) ++k;
        double dq = q - v[k];
        d[q] = dq * dq + f[v[k]];
    }
}

}  // namespace

std::vector<float> squared_distance(const std::vector<uint8_t>& feature, int w, int h) {
    std::vector<double> grid(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = feature[i] ? 0.0 : INF;
    // Work arrays sized for the longer side serve both passes.
    int n = std::max(w, h);
    std::vector<double> f(n), d(n), z(n + 1);
    std::vector<int> v(n);
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < h; ++y) f[y] = grid[static_cast<size_t>(y) * w + x];
        transform_1d(f.data(), d.data(), h, v.data(), z.data());
        for (int y = 0; y < h; ++y) grid[static_cast<size_t>(y) * w + x] = d[y];
    }
    std::vector<float> out(grid.size());
    for (int y = 0; y < h; ++y) {
        const double* row = &grid[static_cast<size_t>(y) * w];
        std::copy(row, row + w, f.begin());
        transform_1d(f.data(), d.data(), w, v.data(), z.data());
        // Keeps cells far from any feature within float range.
        for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = static_cast<float>(std::min(d[x], 1e30));
    }
    return out;
}

}  // namespace content

// The picture hash, worked out again only where the picture changed.
//
// The hash is the library's 64-bit XXH3 of the stream shape | pixels |
// colours, cut to 32 bits: what every replay holds. For a stream this long
// XXH3 adds each 1 KiB block into eight accumulators and then scrambles
// them; the sum a block adds depends on its bytes alone. Keeping each
// block's sum, a frame reads again only the blocks its changed rows lie in,
// and the chain of additions and scrambles over the kept sums gives the
// library's own value (checked against it once, and by the tests on every
// frame of whole games).
#include "runtime/picture_hash.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <array>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <vector>

bool picture_hash_plain = false;

namespace {

constexpr size_t STRIPE = 64;
constexpr size_t SECRET_SIZE = 192;
constexpr size_t STRIPES_PER_BLOCK = (SECRET_SIZE - STRIPE) / 8;
constexpr size_t BLOCK = STRIPE * STRIPES_PER_BLOCK;
constexpr size_t LAST_STRIPE_KEY = SECRET_SIZE - STRIPE - 7;
constexpr size_t MERGE_KEY = 11;
constexpr size_t SHAPE_BYTES = 12;
constexpr size_t COLOUR_BYTES = 256 * 3;

constexpr uint64_t PRIME32_1 = 0x9E3779B1u, PRIME32_2 = 0x85EBCA77u, PRIME32_3 = 0xC2B2AE3Du;
constexpr uint64_t PRIME64_1 = 0x9E3779B185EBCA87ull, PRIME64_2 = 0xC2B2AE3D27D4EB4Full,
                   PRIME64_3 = 0x165667B19E3779F9ull, PRIME64_4 = 0x85EBCA77C2B2AE63ull,
                   PRIME64_5 = 0x27D4EB2F165667C5ull;

using LANES = std::array<uint64_t, 8>;

uint64_t read64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // the machines we build for are little-endian, as the hash is
}

// The default secret: what seed 0 makes.
struct SECRET {
    alignas(64) uint8_t bytes[SECRET_SIZE];
    SECRET() { XXH3_generateSecret_fromSeed(bytes, 0); }
};
const SECRET the_secret;
const uint8_t* const secret_bytes = the_secret.bytes;

void accumulate(LANES& acc, const uint8_t* stripe, const uint8_t* key) {
    for (size_t i = 0; i < 8; ++i) {
        uint64_t data = read64(stripe + 8 * i);
        uint64_t keyed = data ^ read64(key + 8 * i);
        acc[i ^ 1] += data;
        acc[i] += (keyed & 0xFFFFFFFFu) * (keyed >> 32);
    }
}

void scramble(LANES& acc) {
    const uint8_t* key = secret_bytes + SECRET_SIZE - STRIPE;
    for (size_t i = 0; i < 8; ++i) {
        uint64_t a = acc[i];
        a ^= a >> 47;
        a ^= read64(key + 8 * i);
        acc[i] = a * PRIME32_1;
    }
}

// A block's sum and the chain over the kept sums are most of the work: on
// x86 they run on the widest vectors the processor has.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void block_sum_avx2(const uint8_t* block, LANES& out) {
    __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (size_t s = 0; s < STRIPES_PER_BLOCK; ++s) {
        const uint8_t* in = block + s * STRIPE;
        const uint8_t* key = secret_bytes + 8 * s;
        for (int i = 0; i < 2; ++i) {
            __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in) + i);
            __m256i keyed = _mm256_xor_si256(data, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key) + i));
            __m256i product = _mm256_mul_epu32(keyed, _mm256_shuffle_epi32(keyed, _MM_SHUFFLE(0, 3, 0, 1)));
            __m256i swapped = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
            acc[i] = _mm256_add_epi64(acc[i], _mm256_add_epi64(product, swapped));
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data()), acc[0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + 4), acc[1]);
}

__attribute__((target("avx2"))) void chain_avx2(LANES& lanes, const LANES* sums, size_t n) {
    const uint8_t* key = secret_bytes + SECRET_SIZE - STRIPE;
    __m256i k[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(key)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key) + 1)};
    __m256i acc[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data())),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data() + 4))};
    const __m256i prime = _mm256_set1_epi32(int32_t(PRIME32_1));
    for (size_t b = 0; b < n; ++b)
        for (int i = 0; i < 2; ++i) {
            __m256i a = _mm256_add_epi64(acc[i], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums[b].data()) + i));
            a = _mm256_xor_si256(_mm256_xor_si256(a, _mm256_srli_epi64(a, 47)), k[i]);
            __m256i low = _mm256_mul_epu32(a, prime);
            __m256i high = _mm256_mul_epu32(_mm256_shuffle_epi32(a, _MM_SHUFFLE(0, 3, 0, 1)), prime);
            acc[i] = _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
        }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes.data()), acc[0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes.data() + 4), acc[1]);
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#else
const bool has_avx2 = false;
#endif

LANES block_sum(const uint8_t* block) {
    LANES sum{};
#if defined(__x86_64__)
    if (has_avx2 && !picture_hash_plain) {
        block_sum_avx2(block, sum);
        return sum;
    }
#endif
    for (size_t s = 0; s < STRIPES_PER_BLOCK; ++s) accumulate(sum, block + s * STRIPE, secret_bytes + 8 * s);
    return sum;
}

// Each kept sum added in, then scrambled: the library's loop over blocks.
void chain(LANES& acc, const LANES* sums, size_t n) {
#if defined(__x86_64__)
    if (has_avx2 && !picture_hash_plain) return chain_avx2(acc, sums, n);
#endif
    for (size_t b = 0; b < n; ++b) {
        for (size_t i = 0; i < 8; ++i) acc[i] += sums[b][i];
        scramble(acc);
    }
}

uint64_t fold(uint64_t a, uint64_t b) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return uint64_t(p) ^ uint64_t(p >> 64);
}

uint64_t merge(const LANES& acc, uint64_t length) {
    const uint8_t* key = secret_bytes + MERGE_KEY;
    uint64_t h = length * PRIME64_1;
    for (size_t i = 0; i < 4; ++i)
        h += fold(acc[2 * i] ^ read64(key + 16 * i), acc[2 * i + 1] ^ read64(key + 16 * i + 8));
    h ^= h >> 37;
    h *= 0x165667919E3779F9ull;
    h ^= h >> 32;
    return h;
}

// The stream as three pieces, read a range at a time.
struct STREAM {
    uint8_t shape[SHAPE_BYTES];
    const uint8_t* pixels;
    size_t pixel_bytes;
    const uint8_t* colours;  // null at depths above 8
    size_t size() const { return SHAPE_BYTES + pixel_bytes + (colours ? COLOUR_BYTES : 0); }
    // The bytes [at, at + n) in one piece: in place where they lie in the
    // pixels, else gathered into `scratch`.
    const uint8_t* range(size_t at, size_t n, uint8_t* scratch) const {
        if (at >= SHAPE_BYTES && at + n <= SHAPE_BYTES + pixel_bytes) return pixels + (at - SHAPE_BYTES);
        const uint8_t* pieces[3] = {shape, pixels, colours};
        size_t ends[3] = {SHAPE_BYTES, SHAPE_BYTES + pixel_bytes, size()};
        size_t start = 0, done = 0;
        for (int i = 0; i < 3 && done < n; ++i) {
            size_t from = at + done;
            if (from < ends[i]) {
                size_t take = std::min(n - done, ends[i] - from);
                std::memcpy(scratch + done, pieces[i] + (from - start), take);
                done += take;
            }
            start = ends[i];
        }
        return scratch;
    }
};

struct CACHE {
    int w = 0, h = 0, depth = 0;
    size_t row = 0;
    const uint8_t* pixels = nullptr;
    std::vector<LANES> sums;
    std::vector<uint8_t> stale;
    bool checked = false, sound = false;
};
CACHE cache;

// The arithmetic above against the library's own, once per run.
bool arithmetic_is_sound() {
    if (cache.checked) return cache.sound;
    cache.checked = true;
    std::vector<uint8_t> sample(5 * BLOCK + 333);
    uint32_t x = 12345;
    for (uint8_t& b : sample) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    LANES acc = {PRIME32_3, PRIME64_1, PRIME64_2, PRIME64_3, PRIME64_4, PRIME32_2, PRIME64_5, PRIME32_1};
    size_t blocks = (sample.size() - 1) / BLOCK;
    std::vector<LANES> sums;
    for (size_t n = 0; n < blocks; ++n) sums.push_back(block_sum(sample.data() + n * BLOCK));
    chain(acc, sums.data(), sums.size());
    size_t tail = blocks * BLOCK, stripes = (sample.size() - 1 - tail) / STRIPE;
    for (size_t s = 0; s < stripes; ++s) accumulate(acc, sample.data() + tail + s * STRIPE, secret_bytes + 8 * s);
    accumulate(acc, sample.data() + sample.size() - STRIPE, secret_bytes + LAST_STRIPE_KEY);
    cache.sound = merge(acc, sample.size()) == XXH3_64bits(sample.data(), sample.size());
    return cache.sound;
}

}  // namespace

uint64_t picture_hash(const PICTURE& pic, const uint8_t* changed_rows) {
    STREAM st;
    int32_t shape[3] = {pic.w, pic.h, pic.depth};
    std::memcpy(st.shape, shape, sizeof shape);
    st.pixels = pic.pixels;
    st.pixel_bytes = size_t(pic.h) * pic.row;
    st.colours = pic.colours;
    size_t length = st.size();

    if (length <= 240 || !arithmetic_is_sound()) {
        std::vector<uint8_t> whole(length);
        return XXH3_64bits(st.range(0, length, whole.data()), length);
    }

    size_t blocks = (length - 1) / BLOCK;
    if (cache.w != pic.w || cache.h != pic.h || cache.depth != pic.depth || cache.row != pic.row ||
        cache.pixels != pic.pixels || cache.sums.size() != blocks) {
        cache.w = pic.w;
        cache.h = pic.h;
        cache.depth = pic.depth;
        cache.row = pic.row;
        cache.pixels = pic.pixels;
        cache.sums.assign(blocks, LANES{});
        cache.stale.assign(blocks, 1);
        changed_rows = nullptr;
    }
    if (!changed_rows) {
        std::fill(cache.stale.begin(), cache.stale.end(), 1);
    } else {
        for (int y = 0; y < pic.h; ++y) {
            if (!changed_rows[y]) continue;
            size_t first = (SHAPE_BYTES + size_t(y) * pic.row) / BLOCK;
            size_t last = (SHAPE_BYTES + size_t(y + 1) * pic.row - 1) / BLOCK;
            for (size_t n = first; n <= last && n < blocks; ++n) cache.stale[n] = 1;
        }
    }
    // The colours change without a row changing: their blocks are read each time.
    if (st.colours)
        for (size_t n = (SHAPE_BYTES + st.pixel_bytes) / BLOCK; n < blocks; ++n) cache.stale[n] = 1;

    uint8_t scratch[BLOCK];
    LANES acc = {PRIME32_3, PRIME64_1, PRIME64_2, PRIME64_3, PRIME64_4, PRIME32_2, PRIME64_5, PRIME32_1};
    for (size_t n = 0; n < blocks; ++n)
        if (cache.stale[n]) {
            cache.sums[n] = block_sum(st.range(n * BLOCK, BLOCK, scratch));
            cache.stale[n] = 0;
        }
    chain(acc, cache.sums.data(), blocks);
    size_t tail = blocks * BLOCK, stripes = (length - 1 - tail) / STRIPE;
    for (size_t s = 0; s < stripes; ++s)
        accumulate(acc, st.range(tail + s * STRIPE, STRIPE, scratch), secret_bytes + 8 * s);
    accumulate(acc, st.range(length - STRIPE, STRIPE, scratch), secret_bytes + LAST_STRIPE_KEY);
    return merge(acc, length);
}

uint64_t picture_hash_whole(const PICTURE& pic) {
    XXH3_state_t* st = XXH3_createState();
    XXH3_64bits_reset(st);
    int32_t shape[3] = {pic.w, pic.h, pic.depth};
    XXH3_64bits_update(st, shape, sizeof shape);
    XXH3_64bits_update(st, pic.pixels, size_t(pic.h) * pic.row);
    if (pic.colours) XXH3_64bits_update(st, pic.colours, COLOUR_BYTES);
    uint64_t h = XXH3_64bits_digest(st);
    XXH3_freeState(st);
    return h;
}

void forget_picture_hash() {
    cache.sums.clear();
    cache.stale.clear();
    cache.pixels = nullptr;
}

// The resource registry: lookups by (file, code), the tables' store and
// append rules with lazy initialisation, and releasing everything.
#include <gtest/gtest.h>

#include "graphics_fixture.h"

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override { start_headless_runtime_for_tests(); }
};

// Each case reads the same (file, code) pair two ways: find_graphic says whether an entry exists,
// and graphic_bitmap gives its bitmap, which is null both for no entry and for an empty one.
TEST_F(Registry, LookupsReachOnlyWhatCanBeNamed) {
    BITMAP* seven = put_graphic(3, 7, 2, 2, 1);
    struct CASE {
        const char* name;
        int file, graph;
        bool entry;  // an entry comes back (maybe empty)
        BITMAP* bitmap;
    } cases[] = {
        {"code 0", 3, 0, false, nullptr},
        {"negative code", 3, -5, false, nullptr},
        {"file 0", 0, 7, false, nullptr},
        {"file 1000", 1000, 7, false, nullptr},
        {"a file never stored into", 4, 7, false, nullptr},
        {"a stored graphic", 3, 7, true, seven},
        {"a code never stored", 3, 999, true, nullptr},
        {"a map before any exists", 3, 1000, false, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        CGRAPHIC* g = find_graphic(c.file, c.graph);
        EXPECT_EQ(g != nullptr, c.entry);
        EXPECT_EQ(graphic_bitmap(c.file, c.graph), c.bitmap);
    }
    // The first map gets code 1000. Map codes reach the map table whatever the file, so code c
    // lands on entries[c - 1000]: 2023 gives entries[1023], the last, and 2024 is past the table.
    ASSERT_EQ(create_map(4, 4, 0, 0, 2), 1000);
    EXPECT_EQ(find_graphic(7, 1000), &resources.maps.entries[0]) << "the file is not looked at";
    EXPECT_EQ(find_graphic(-7, 1000), &resources.maps.entries[0]);
    EXPECT_EQ(find_graphic(7, 2023), &resources.maps.entries[1023]);
    EXPECT_EQ(find_graphic(7, 2024), nullptr);
}

TEST_F(Registry, TablesRefuseBadGraphicsAndInitialiseOnFirstStore) {
    // The file number is the table index plus one (file 2 is files[1] below), so this is file 10's
    // table.
    CGRAPHIC_FILE& t = resources.files[9];
    BITMAP* b = create_bitmap(2, 2);
    // Index 1024 is out of range, a null bitmap and a negative point count are refused too; each
    // refusal returns 0.
    EXPECT_EQ(store_graphic(t, 1024, b, nullptr, 0), 0);
    EXPECT_EQ(store_graphic(t, 1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(store_graphic(t, 1, b, nullptr, -1), 0);
    EXPECT_EQ(append_graphic(t, nullptr, nullptr, 0), 0);
    EXPECT_EQ(append_graphic(t, b, nullptr, -2), 0);
    EXPECT_EQ(t.initialised, 0) << "a refusal stores nothing";

    // 1023 is the highest index accepted.
    EXPECT_EQ(store_graphic(t, 1023, b, nullptr, 0), 1);
    EXPECT_EQ(t.initialised, 1);
    EXPECT_EQ(t.count, 0u) << "storing by index leaves the append count";
    EXPECT_EQ(t.entries[5].bitmap, nullptr) << "initialising empties every entry";

    // Appends return 1, 2, … 1023 and do not skip entry 1023, which was already filled by the
    // store above.
    for (unsigned i = 1; i <= 1023; ++i) ASSERT_EQ(append_graphic(t, create_bitmap(1, 1), nullptr, 0), int(i));
    BITMAP* extra = create_bitmap(1, 1);
    EXPECT_EQ(append_graphic(t, extra, nullptr, 0), 1024) << "the append overwrote entry 1023";
    BITMAP* more = create_bitmap(1, 1);
    // After 1024 appends the table is full, so the next one is refused.
    EXPECT_EQ(append_graphic(t, more, nullptr, 0), 0);
    destroy_bitmap(more);  // refused: still ours
}

TEST_F(Registry, StoringOverAnEntryReplacesItsGraphicAndPoints) {
    CGRAPHIC_FILE& t = resources.files[0];
    uint16_t* points = static_cast<uint16_t*>(std::malloc(8));
    points[0] = 1;
    ASSERT_EQ(store_graphic(t, 5, create_bitmap(2, 2), points, 2), 1);
    BITMAP* second = create_bitmap(3, 3);
    uint16_t* unused = static_cast<uint16_t*>(std::malloc(4));
    // Passing a point count of 0 leaves the entry with null points, even though a buffer is given.
    ASSERT_EQ(store_graphic(t, 5, second, unused, 0), 1);
    EXPECT_EQ(t.entries[5].bitmap, second);
    EXPECT_EQ(t.entries[5].points, nullptr) << "no points: none and count 0";
    EXPECT_EQ(t.entries[5].point_count, 0);
}

TEST_F(Registry, ReleasedTablesStayInitialisedAndAnswerWithEmptyEntries) {
    put_graphic(2, 3, 2, 2, 1, {1, 1});
    // Releasing empties the entries but keeps the table marked initialised, so the lookup below
    // still finds an entry.
    release_graphics(resources.files[1]);
    EXPECT_EQ(resources.files[1].initialised, 1);
    CGRAPHIC* g = find_graphic(2, 3);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->bitmap, nullptr);
    EXPECT_EQ(g->points, nullptr);
    EXPECT_EQ(g->point_count, 0);
}

TEST_F(Registry, ReleasingEverythingTwiceIsHarmless) {
    put_graphic(1, 1, 2, 2, 1);
    create_map(2, 2, 0, 0, 1);
    release_all_resources();
    // The second call finds nothing left to free.
    release_all_resources();
    EXPECT_EQ(graphic_bitmap(1, 1), nullptr);
    // A map is read here through file 0, since map lookups ignore the file.
    EXPECT_EQ(graphic_bitmap(0, 1000), nullptr);
}

TEST_F(Registry, RegionsStartAsTheLargestMode) {
    // Region 0 is checked apart because it follows the mode, 640 wide here; every other region
    // starts at 1024 by 768.
    for (int n = 1; n < REGION_COUNT; ++n) {
        const CREGION& r = regions[n];
        ASSERT_EQ((std::vector<int>{r.x1, r.y1, r.x2, r.y2}), (std::vector<int>{0, 0, 1024, 768})) << n;
    }
    EXPECT_EQ(regions[0].x2, 640) << "region 0 follows the mode";
    EXPECT_EQ(resources.file_count, 0);
}

}  // namespace

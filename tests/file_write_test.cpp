// Writing a file whole: the names of ours that a kill left behind go at the
// next write into their folder, and nothing that is not ours goes with them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/file_write.h"
#include "support/test_support.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void put(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
}

void age(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool replace(const std::string& target) {
    files::Replacement file;
    return file.open(target) && file.write("new", 3) && file.commit();
}

TEST(FileWrite, TheNextWriteSweepsOnlyOurOwnStaleTemporaries) {
    const std::string dir = make_temp_dir("sweep");
    const time_t old = files::STALE_TEMPORARY_AGE + 60, recent = files::STALE_TEMPORARY_AGE - 60;
    put(dir + "/elsewhere");
    struct CASE {
        const char* name;
        const char* what;  // file, folder, link, linked (a second name of a file), foreign (another user's)
        time_t age;
        bool swept;
    } cases[] = {
        {".vexo-abcd0123", "file", old, true},
        {".vexo-zzzz5555", "file", old, true},
        {".vexo-abcd0124", "file", recent, false},
        {".vexo-abcd0104", "file", files::STALE_TEMPORARY_AGE + 5, true},
        {".vexo-abcd0105", "file", files::STALE_TEMPORARY_AGE - 5, false},
        {".vexo-abcd012", "file", old, false},
        {".vexo-abcd01234", "file", old, false},
        {".vexo-abcD0123", "file", old, false},
        {".vexo-abcd0129", "file", old, false},  // 6 to 9 are not in our names
        {"vexo-abcd01234", "file", old, false},
        {".vexo-abcd0125", "folder", old, false},
        {".vexo-abcd0130", "link", old, false},
        {".vexo-abcd0131", "linked", old, false},
        {".vexo-abcd0132", "foreign", old, false},
    };
    for (const CASE& c : cases) {
        const std::string p = dir + "/" + c.name, w = c.what;
        if (w == "foreign" && geteuid() != 0) continue;  // only the superuser can give a file away
        int made = 0;
        if (w == "folder")
            made = mkdir(p.c_str(), 0700);
        else if (w == "link")
            made = symlink("elsewhere", p.c_str());
        else if (w == "linked")
            made = link((dir + "/elsewhere").c_str(), p.c_str());
        else
            put(p);
        ASSERT_EQ(made, 0) << p;
        if (w == "foreign") {
            ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0);
        }
        age(p, c.age);
    }

    ASSERT_TRUE(replace(dir + "/target"));
    for (const CASE& c : cases) {
        if (std::string(c.what) != "foreign" || geteuid() == 0) {
            EXPECT_EQ(exists(dir + "/" + c.name), !c.swept) << c.name << " (" << c.what << ")";
        }
    }
    EXPECT_TRUE(exists(dir + "/elsewhere"));

    // A folder is looked at once a run: later writes there cost no listing.
    put(dir + "/.vexo-later000");
    age(dir + "/.vexo-later000", old);
    ASSERT_TRUE(replace(dir + "/target"));
    EXPECT_TRUE(exists(dir + "/.vexo-later000"));
    // Another folder gets its own look.
    const std::string other = make_temp_dir("sweep-other");
    put(other + "/.vexo-later000");
    age(other + "/.vexo-later000", old);
    ASSERT_TRUE(replace(other + "/target"));
    EXPECT_FALSE(exists(other + "/.vexo-later000"));
}

}  // namespace

// The temporary folder every test and benchmark shares (Tests/Support): tests run in parallel
// processes and leave nothing behind, so its uniqueness and its clean-up are worth a check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

namespace fs = std::filesystem;

// Twenty folders in turn, each removed at the end of its iteration, still give twenty distinct
// paths, so a freed name is not handed out again; each folder is also empty, canonical and open to
// its owner alone.
TEST(TemporaryFolderTest, EachIsAFreshFolderOfItsOwn) {
    std::set<fs::path> seen;
    for (int i = 0; i < 20; ++i) {
        const test::TemporaryFolder folder("unique");
        EXPECT_TRUE(fs::is_directory(folder.path()));
        EXPECT_TRUE(fs::is_empty(folder.path()));
        EXPECT_EQ(folder.path(), fs::canonical(folder.path()));
        EXPECT_EQ((fs::status(folder.path()).permissions() & fs::perms::all), fs::perms::owner_all);
        seen.insert(folder.path());
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(TemporaryFolderTest, GoesWithEverythingInItEvenWhereRightsWereTakenAway) {
    fs::path path;
    {
        const test::TemporaryFolder folder("cleanup");
        path = folder.path();
        // write makes a and b on the way; both then lose all rights, so removal has to get into
        // folders it has no rights to.
        test::TemporaryFolder::write(folder / "a" / "b" / "file", "bytes");
        ::chmod((folder / "a" / "b").c_str(), 0);
        ::chmod((folder / "a").c_str(), 0);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(TemporaryFolderTest, ALinkInsideIsRemovedButNotWhatItPointsTo) {
    const test::TemporaryFolder outside("outside");
    test::TemporaryFolder::write(outside / "kept" / "file", "kept");
    {
        const test::TemporaryFolder folder("links");
        // The link points outside; removing the folder must take only the link and leave the
        // target's file in place.
        fs::create_directory_symlink(outside / "kept", folder / "link");
    }
    EXPECT_EQ(test::TemporaryFolder::read(outside / "kept" / "file"), "kept");
}

TEST(TemporaryFolderTest, AMovedFolderIsRemovedOnceByItsNewOwner) {
    fs::path path;
    {
        test::TemporaryFolder first("moved");
        path = first.path();
        test::TemporaryFolder second(std::move(first));
        EXPECT_EQ(second.path(), path);
        // The moved-from folder holds an empty path, so its destructor removes nothing and the
        // folder goes only when second does.
        EXPECT_TRUE(first.path().empty());
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(TemporaryFolderTest, WriteMakesTheFoldersOnTheWayAndReadGivesTheBytesBack) {
    const test::TemporaryFolder folder;
    const std::string bytes("a\0b\xff", 4);
    test::TemporaryFolder::write(folder / "x" / "y.bin", bytes);
    EXPECT_EQ(test::TemporaryFolder::read(folder / "x" / "y.bin"), bytes);
    // A missing file reads as an empty string rather than throwing; writing below a regular file
    // throws.
    EXPECT_EQ(test::TemporaryFolder::read(folder / "missing"), "");
    EXPECT_THROW(test::TemporaryFolder::write(folder / "x" / "y.bin" / "under-a-file", "z"), std::exception);
}

}  // namespace
}  // namespace norvel2

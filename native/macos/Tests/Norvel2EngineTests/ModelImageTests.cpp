#include "Norvel2Engine/ModelImage.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

std::string readThroughLoader(MappedModelImage& image, const std::vector<std::size_t>& sizes) {
    std::string out;
    for (const std::size_t size : sizes) {
        std::string part(size, 'x');
        EXPECT_EQ(MappedModelImage::loaderRead(&image, part.data(), size), size);
        out += part;
    }
    return out;
}

}  // namespace

TEST(MappedModelImageTest, TheLoaderReadsTheMappedBytesInTurnAndZerosPastTheEnd) {
    test::TemporaryFolder folder;
    std::string content;
    // Several release steps long, so pages are given back while the read goes on.
    for (int i = 0; content.size() < (std::size_t{20} << 20); ++i) content += std::to_string(i) + ",";
    test::TemporaryFolder::write(folder.path() / "model.bin", content);

    MappedModelImage image(folder.path() / "model.bin");
    ASSERT_EQ(image.bytes().size(), content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.bytes().data()), image.bytes().size()), content);

    // Reads of odd sizes across the whole file give it back exactly, and the end is not yet reached.
    std::string read;
    while (read.size() + 4099 <= content.size()) read += readThroughLoader(image, {4099});
    read += readThroughLoader(image, {content.size() - read.size()});
    EXPECT_EQ(read, content);
    EXPECT_FALSE(MappedModelImage::loaderEnd(&image));

    // The bytes stay readable after their pages were given back.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.bytes().data()), 16), content.substr(0, 16));

    // A read past the end is zero-filled, as the libraries expect of a file, and ends the file.
    EXPECT_EQ(readThroughLoader(image, {3}), std::string(3, '\0'));
    EXPECT_TRUE(MappedModelImage::loaderEnd(&image));
}

TEST(MappedModelImageTest, EmptyAndOversizedFiles) {
    test::TemporaryFolder folder;
    test::TemporaryFolder::write(folder.path() / "empty.bin", "");
    MappedModelImage empty(folder.path() / "empty.bin");
    EXPECT_TRUE(empty.bytes().empty());
    EXPECT_EQ(readThroughLoader(empty, {2}), std::string(2, '\0'));
    EXPECT_TRUE(MappedModelImage::loaderEnd(&empty));

    test::TemporaryFolder::write(folder.path() / "large.bin", std::string(100, 'a'));
    try {
        MappedModelImage large(folder.path() / "large.bin", 99);
        FAIL() << "a file beyond the limit is refused";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code().value(), EFBIG);
    }
}

// A model file checked and then loaded while someone changes it: whatever is done to the file
// after its check, the loader hands on the structure that was checked, gives zeros rather than a
// fault where the file was cut, and tells that the numbers may not be the file's.

#include "Norvel2Engine/CheckedModelFile.h"
#include "Norvel2Engine/ModelStructureReader.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <parakeet.h>
#include <whisper.h>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// A file of alternating runs, each read by the check as structure or skipped as numbers.
struct Stretch {
    bool structure;
    std::size_t length;
};

// Several read-ahead windows long, with runs of either kind shorter and longer than a window.
const std::vector<Stretch> kRuns = {{true, 4},     {false, 3}, {true, 700}, {false, 40000}, {true, 9},
                                    {true, 70000}, {false, 5}, {true, 30},  {false, 100001}};

std::string runsContent() {
    std::string content;
    for (const Stretch& run : kRuns) {
        for (std::size_t i = 0; i < run.length; ++i) content += static_cast<char>('a' + content.size() % 23);
    }
    return content;
}

// Reads the runs as a check does; false when the file did not give them.
bool check(CheckedModelFile& file) {
    ModelStructureReader reader(file);
    for (const Stretch& run : kRuns) {
        std::string text;
        if (run.structure ? !reader.readText(run.length, text) : !reader.skip(run.length)) return false;
    }
    return reader.remaining() == 0;
}

std::string load(CheckedModelFile& file, std::size_t bytes, std::size_t step) {
    std::string out;
    while (out.size() < bytes) {
        std::string part(std::min(step, bytes - out.size()), 'x');
        EXPECT_EQ(CheckedModelFile::loaderRead(&file, part.data(), part.size()), part.size());
        out += part;
    }
    return out;
}

// A library's loader (whisper_model_loader or parakeet_model_loader, both of this shape) reading
// through the callbacks of `file`.
template <typename Loader>
Loader loaderOver(CheckedModelFile& file) {
    return {&file, &CheckedModelFile::loaderRead, &CheckedModelFile::loaderEnd, &CheckedModelFile::loaderClose};
}

// A time long past, so that any later write gives the file another modification time, also
// where the file system's clock is coarse.
void makeOld(const fs::path& file) {
    const timespec times[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void overwrite(const fs::path& file, char byte) {
    const std::string bytes(fs::file_size(file), byte);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void cut(const fs::path& file, std::uint64_t size) { ASSERT_EQ(::truncate(file.c_str(), size), 0); }

}  // namespace

TEST(CheckedModelFileTest, TheLoaderGetsTheCheckedStructureAndTheNumbersInTurnAndZerosPastTheEnd) {
    test::TemporaryFolder folder;
    const std::string content = runsContent();
    test::TemporaryFolder::write(folder / "model.bin", content);
    CheckedModelFile file(folder / "model.bin");
    ASSERT_EQ(file.size(), content.size());
    ASSERT_TRUE(check(file));
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(file.leadingStructure().data()), file.leadingStructure().size()),
        content.substr(0, 4));

    // Reads of odd sizes across every run give the file back exactly, and the end is not yet reached.
    EXPECT_EQ(load(file, content.size(), 4099), content);
    EXPECT_FALSE(CheckedModelFile::loaderEnd(&file));
    EXPECT_FALSE(file.changed());

    // A read past the end is zero-filled, as the libraries expect of a file, and ends the file.
    EXPECT_EQ(load(file, 3, 3), std::string(3, '\0'));
    EXPECT_TRUE(CheckedModelFile::loaderEnd(&file));
}

TEST(CheckedModelFileTest, WhateverHappensToTheFileAfterItsCheckTheLoaderHandsOnTheCheckedStructure) {
    const std::string content = runsContent();
    // The loaded bytes where the file changed after the check: the checked structure, and the
    // numbers as `now` holds them, zeros past its end.
    const auto expected = [](const std::string& checked, const std::string& now) {
        std::string bytes;
        for (const Stretch& run : kRuns) {
            for (std::size_t i = 0; i < run.length; ++i) {
                const std::size_t at = bytes.size();
                bytes += run.structure ? checked[at] : at < now.size() ? now[at] : '\0';
            }
        }
        return bytes;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"cut to half", [&](const fs::path& f) { cut(f, content.size() / 2); }, true},
        {"cut to nothing", [](const fs::path& f) { cut(f, 0); }, true},
        {"overwritten in place", [](const fs::path& f) { overwrite(f, 'Z'); }, true},
        {"grown", [&](const fs::path& f) { test::TemporaryFolder::write(f, content + "more"); }, true},
        // The open file is the old one still: the model is the file as it was checked.
        {"replaced by another file",
         [](const fs::path& f) {
             test::TemporaryFolder::write(f.string() + ".new", "another");
             fs::rename(f.string() + ".new", f);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        const fs::path path = folder / "model.bin";
        test::TemporaryFolder::write(path, content);
        makeOld(path);
        CheckedModelFile file(path);
        ASSERT_TRUE(check(file));
        c.change(path);
        const std::string now = c.changed ? test::TemporaryFolder::read(path) : content;
        EXPECT_EQ(load(file, content.size(), 65536), expected(content, now));
        EXPECT_EQ(file.changed(), c.changed);
    }
}

TEST(CheckedModelFileTest, AFileCutWhileItIsCheckedFailsTheCheckAndOneGrownIsCheckedAsItWasOpened) {
    const std::string content = runsContent();
    test::TemporaryFolder folder;
    const fs::path path = folder / "model.bin";
    test::TemporaryFolder::write(path, content);
    {
        CheckedModelFile file(path);
        ModelStructureReader reader(file);
        std::string text;
        ASSERT_TRUE(reader.readText(4, text));
        cut(path, 100);
        // What the first read took in stays as it was read; past it the file gives nothing.
        EXPECT_TRUE(reader.skip(3));
        EXPECT_TRUE(reader.readText(700, text));
        EXPECT_TRUE(reader.skip(40000));
        EXPECT_FALSE(reader.readText(9, text));
        EXPECT_TRUE(file.changed());
    }
    test::TemporaryFolder::write(path, content);
    {
        CheckedModelFile file(path);
        test::TemporaryFolder::write(path, content + content);
        EXPECT_TRUE(check(file));
        EXPECT_EQ(load(file, content.size(), 65536), content);
        EXPECT_EQ(load(file, 1, 1), std::string(1, '\0'));
        EXPECT_TRUE(file.changed());
    }
}

TEST(CheckedModelFileTest, EmptyAndOversizedFiles) {
    test::TemporaryFolder folder;
    test::TemporaryFolder::write(folder.path() / "empty.bin", "");
    CheckedModelFile empty(folder.path() / "empty.bin");
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.leadingStructure().empty());
    EXPECT_EQ(load(empty, 2, 2), std::string(2, '\0'));
    EXPECT_TRUE(CheckedModelFile::loaderEnd(&empty));

    test::TemporaryFolder::write(folder.path() / "large.bin", std::string(100, 'a'));
    try {
        CheckedModelFile large(folder.path() / "large.bin", 99);
        FAIL() << "a file beyond the limit is refused";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code().value(), EFBIG);
    }
}

// The libraries themselves, given a model file that was cut or overwritten after its check:
// none is ever handed a structure but the checked one, so none crashes or aborts, and the load
// is known to be of no one file.
TEST(CheckedModelFileModelTest, TheLibrariesLoadingAFileChangedAfterItsCheckGetTheCheckedStructure) {
    silenceSpeechLibraryLogs();
    struct Library {
        const char* name;
        std::function<void(const fs::path&)> write;
        std::function<std::string(ModelStructureReader&)> problem;
        // Loads through the file's callbacks and frees what it loaded.
        std::function<void(CheckedModelFile&)> load;
    };
    const std::vector<Library> libraries = {
        {"whisper.cpp", [](const fs::path& f) { writeWhisperModel(f); },
         [](ModelStructureReader& r) { return whisperModelProblem(r); },
         [](CheckedModelFile& file) {
             auto loader = loaderOver<whisper_model_loader>(file);
             whisper_context_params params = whisper_context_default_params();
             params.use_gpu = false;
             if (whisper_context* context = whisper_init_with_params(&loader, params)) whisper_free(context);
         }},
        {"Parakeet", [](const fs::path& f) { writeParakeetModel(f); },
         [](ModelStructureReader& r) { return parakeetModelProblem(r); },
         [](CheckedModelFile& file) {
             auto loader = loaderOver<parakeet_model_loader>(file);
             parakeet_context_params params = parakeet_context_default_params();
             params.use_gpu = false;
             if (parakeet_context* context = parakeet_init_with_params_no_state(&loader, params)) {
                 parakeet_free(context);
             }
         }},
        {"Silero", [](const fs::path& f) { writeSileroVadModel(f); },
         [](ModelStructureReader& r) { return sileroModelProblem(r); },
         [](CheckedModelFile& file) {
             auto loader = loaderOver<whisper_model_loader>(file);
             whisper_vad_context_params params = whisper_vad_default_context_params();
             params.n_threads = 1;
             params.use_gpu = false;
             if (whisper_vad_context* context = whisper_vad_init_with_params(&loader, params)) {
                 whisper_vad_free(context);
             }
         }},
    };
    struct Change {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    // Bytes of no model (0xA5 throughout) read as structure would give the library sizes it
    // cannot survive.
    const std::vector<Change> changes = {
        {"cut to half", [](const fs::path& f) { cut(f, fs::file_size(f) / 2); }},
        {"cut to its header", [](const fs::path& f) { cut(f, 64); }},
        {"overwritten with bytes of no model", [](const fs::path& f) { overwrite(f, '\xA5'); }},
    };
    for (const Library& library : libraries) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(library.name) + ", " + change.name);
            test::TemporaryFolder folder;
            const fs::path path = folder / "model.bin";
            library.write(path);
            makeOld(path);
            CheckedModelFile file(path);
            {
                ModelStructureReader reader(file);
                ASSERT_EQ(library.problem(reader), "");
            }
            change.apply(path);
            library.load(file);
            EXPECT_TRUE(file.changed());
        }
    }
}

#pragma once

#include "Norvel2Engine/CheckedModelFile.h"
#include "Norvel2Engine/ModelStructureReader.h"
#include "Norvel2Platform/Process/CgroupHierarchy.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace norvel2 {

// Why a checked load gave no model. what() is the one wording of a model refusal: the file and,
// in a few words, what is wrong with it ("/models/ggml-model.bin: damaged (bad magic)"). Each
// engine passes it on unchanged inside its own error type.
class ModelLoadError : public std::runtime_error {
public:
    enum class Reason {
        unreadable,  // no regular file there, or one larger than its kind allows
        damaged,     // a structure the library cannot load
        tooLarge,    // its numbers alone need more memory than the process can get
        refused,     // the library made no model of it
        changed,     // the file changed while the library read it
    };
    ModelLoadError(Reason reason, const std::filesystem::path& file, const std::string& why)
        : std::runtime_error(file.string() + ": " + why), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// A kind's structure check: what is wrong with the model read through `reader`, "" when sound.
using ModelStructureCheck = std::string (*)(ModelStructureReader& reader);

// The one way a model file from outside reaches a speech library. The libraries trust the file:
// they load a damaged one as an empty model or abort the process on it, and abort as well when
// the memory for its weights cannot be had. So the file is opened (regular files only, at most
// `maximumBytes`) and its structure checked; the numbers it holds (weights, filters), which the
// library copies into memory of its own, are weighed against the memory the process can still
// get (MemoryCeiling, with the cgroup files read through `cgroups`); only then does the
// library's loader see the file, and it gets the checked structure whatever happens to the file
// meanwhile (CheckedModelFile). A model whose numbers changed while the library read them is
// freed.
//
// The weighing refuses only what plainly cannot fit: the numbers alone, without the working
// memory the library adds, against the whole ceiling, with nothing kept back for the rest of the
// machine. So no model that fits is refused; one that passes and still finds too little memory
// is the library's to refuse.
//
// Since every model kind comes through here before any library code runs, it is also where the
// libraries' logging is routed away (silenceSpeechLibraryLogs), first thing: a helper needs no
// call of its own.
//
// Every failure is a ModelLoadError. Not thread-safe.
class CheckedModelLoad {
public:
    CheckedModelLoad(const std::filesystem::path& file, ModelStructureCheck check,
                     std::uint64_t maximumBytes = std::numeric_limits<std::uint64_t>::max(),
                     const CgroupSources& cgroups = {});

    // The file as checked, for a header field the library does not report (leadingStructure).
    const CheckedModelFile& file() const { return *file_; }

    // Hands the file to the library: `init` gets a Loader (whisper_model_loader or
    // parakeet_model_loader, both of this shape) over it and returns the library's model or null;
    // `release` frees a model. Nothing is thrown through the library.
    template <typename Loader, typename Init, typename Release>
    auto load(Init&& init, Release&& release) {
        Loader loader{&*file_, &CheckedModelFile::loaderRead, &CheckedModelFile::loaderEnd,
                      &CheckedModelFile::loaderClose};
        decltype(init(loader)) model = nullptr;
        try {
            model = init(loader);
        } catch (const std::exception& error) {
            refused(error.what());
        }
        if (model == nullptr) refused({});
        // Numbers that changed while they were read make a model of no one file.
        if (file_->changed()) {
            release(model);
            throw ModelLoadError(ModelLoadError::Reason::changed, path_, "changed while it loaded");
        }
        return model;
    }

private:
    [[noreturn]] void refused(const std::string& why) const;

    std::filesystem::path path_;
    std::optional<CheckedModelFile> file_;
};

}  // namespace norvel2

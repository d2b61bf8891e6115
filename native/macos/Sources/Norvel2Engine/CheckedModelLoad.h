#pragma once

#include "Norvel2Engine/CheckedModelFile.h"
#include "Norvel2Engine/ModelMemoryNeed.h"
#include "Norvel2Engine/ModelStructureReader.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Platform/Process/CgroupHierarchy.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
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
        tooLarge,    // it needs more memory than can be had now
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

// What loading a kind's model makes resident, from the checked file (its header) and the bytes
// of numbers the library copies into memory of its own (ModelStructureReader::skippedBytes).
using ModelLoadNeed = std::function<MemoryNeed(const CheckedModelFile& file, std::uint64_t weightBytes)>;

// What the first transcription of a loaded model makes resident, from the compute buffers the
// library reported while it loaded.
using FirstTranscriptionNeed = std::function<MemoryNeed(const ComputeBufferSizes& computeBuffers)>;

// Where what can be had is read (currentMemoryCeiling): the process's cgroups and the machine's
// memory.
struct MemoryCeilingSources {
    MemoryCeilingSources() = default;
    MemoryCeilingSources(CgroupSources cgroups) : cgroups(std::move(cgroups)) {}  // NOLINT: a cgroup fixture
    CgroupSources cgroups;
    std::filesystem::path meminfo = "/proc/meminfo";
};

// The one way a model file from outside reaches a speech library. The libraries trust the file:
// they load a damaged one as an empty model or abort the process on it, abort as well when the
// memory for its weights cannot be had, and once they have it the kernel ends the process when a
// buffer they were granted is first written and the memory is not there. So the file is opened
// (regular files only, at most `maximumBytes`) and its structure checked, and the model's need is
// weighed against what can be had now (MemoryCeiling, read through `memory`) twice:
//   - before the library sees the file: what the load makes resident (`loadNeed`; without one,
//     the numbers the library copies, the weights);
//   - after the library has made its model and before it is handed on: what the first
//     transcription makes resident (`firstTranscription` of load(), from the compute buffers the
//     library reported meanwhile).
// Only then does the library's loader see the file, and it gets the checked structure whatever
// happens to the file meanwhile (CheckedModelFile). A model whose numbers changed while the
// library read them is freed, as is one refused at the second weighing, and the freed memory is
// handed back to the system before the refusal is thrown.
//
// A need that does not fit is refused with one diagnostic line,
// "MODEL_MEMORY_SHORT:<need MiB>:<can be had MiB>:<bound>:<file>" (the need rounded up, what can
// be had down, the bound by memoryBoundName; the path last, as it may hold ':'), and a
// ModelLoadError(tooLarge). Nothing else words it.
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
                     const MemoryCeilingSources& memory = {}, const ModelLoadNeed& loadNeed = {});

    // The file as checked, for a header field the library does not report (leadingStructure).
    const CheckedModelFile& file() const { return *file_; }

    // What the load was weighed for (the first transcription's once load() has returned).
    const ModelMemoryNeed& need() const { return need_; }

    // Hands the file to the library: `init` gets a Loader (whisper_model_loader or
    // parakeet_model_loader, both of this shape) over it and returns the library's model or null;
    // `release` frees a model. Then weighs `firstTranscription` (none: nothing more). Nothing is
    // thrown through the library.
    template <typename Loader, typename Init, typename Release>
    auto load(Init&& init, Release&& release, const FirstTranscriptionNeed& firstTranscription = {}) {
        Loader loader{&*file_, &CheckedModelFile::loaderRead, &CheckedModelFile::loaderEnd,
                      &CheckedModelFile::loaderClose};
        decltype(init(loader)) model = nullptr;
        std::optional<SpeechLibraryComputeBuffers> computeBuffers;
        computeBuffers.emplace();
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
        if (firstTranscription) {
            need_.firstTranscription = firstTranscription(computeBuffers->bytes());
            computeBuffers.reset();
            if (const auto shortage =
                    currentMemoryCeiling(memory_.cgroups, memory_.meminfo).shortage(need_.firstTranscription)) {
                release(model);
                releaseFreedMemory();
                shortOfMemory(*shortage);
            }
        }
        return model;
    }

private:
    [[noreturn]] void refused(const std::string& why) const;
    [[noreturn]] void shortOfMemory(const MemoryShortage& shortage) const;

    std::filesystem::path path_;
    MemoryCeilingSources memory_;
    std::optional<CheckedModelFile> file_;
    ModelMemoryNeed need_;
};

}  // namespace norvel2

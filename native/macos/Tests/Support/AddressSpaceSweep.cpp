#include "AddressSpaceSweep.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "HelperProcess.h"
#include "StandInOwner.h"

namespace norvel2::test {

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

struct Running {
    std::unique_ptr<HelperProcess> process;
    Clock::time_point started;
    std::string instance;
    CapOutcome outcome;
};

void noteEnd(Running& helper, std::optional<int> status, Clock::time_point from) {
    helper.outcome.status = status;
    helper.outcome.diedOfSignal = helper.process->diedOfSignal();
    helper.outcome.milliseconds = millisecondsBetween(from, Clock::now());
}

}  // namespace

const char* sweepEndingName(SweepEnding ending) {
    switch (ending) {
        case SweepEnding::endOfInput:
            return "the end of input";
        case SweepEnding::shutdown:
            return "Shutdown";
        case SweepEnding::ownerDeath:
            return "its owner's death";
    }
    return "?";
}

std::string CapOutcome::firstLine() const { return diagnostics.substr(0, diagnostics.find('\n')); }

std::string CapOutcome::capName() const {
    return limit == SweepLimit::addressSpace ? "cap " + std::to_string(cap) + " MiB"
                                             : "cap " + std::to_string(cap) + " descriptors";
}

std::string CapOutcome::summary(SweepEnding ending) const {
    std::string text = capName() + ": hello " + (hello ? "yes" : "no") + ", ";
    if (!status) {
        text += "still running";
    } else if (diedOfSignal) {
        text += "died of signal " + std::to_string(*status - 128) + " (" + ::strsignal(*status - 128) + ")";
    } else {
        text += "exit " + std::to_string(*status);
    }
    if (endedBeforeAsked) {
        // Seen only once the hellos of all had been read: an upper bound.
        text += " within " + std::to_string(milliseconds) + " ms of its start, before it was asked to end";
    } else {
        text += ", " + std::to_string(milliseconds) + " ms after " + (hello ? sweepEndingName(ending) : "its start");
    }
    if (hello && ending == SweepEnding::shutdown) text += acknowledged ? " (acknowledged)" : " (no Ack)";
    if (!hello || !status || diedOfSignal || *status != 0) {
        text += firstLine().empty() ? "; no line" : "; first line \"" + firstLine() + "\"";
    }
    return text;
}

std::vector<uint64_t> capsFrom(uint64_t first, uint64_t last, uint64_t step) {
    std::vector<uint64_t> caps;
    for (uint64_t cap = first; cap <= last; cap += step) caps.push_back(cap);
    return caps;
}

std::vector<CapOutcome> sweepCaps(const SweepPlan& plan) {
    std::optional<StandInOwner> stand;
    if (plan.ending == SweepEnding::ownerDeath) {
        stand.emplace();
        if (stand->pid() <= 0) throw std::runtime_error("no stand-in owner");
    }
    const pid_t owner = stand ? stand->pid() : ::getpid();

    // Side by side: a helper that hangs costs the sweep one deadline, not one each.
    std::vector<Running> helpers;
    for (uint64_t cap : plan.caps) {
        Running helper;
        helper.outcome.limit = plan.limit;
        helper.outcome.cap = cap;
        HelperProcess::Options options{.arguments = plan.arguments(owner), .noCoreDump = true};
        if (plan.environment) options.environment = plan.environment(cap);
        if (plan.limit == SweepLimit::addressSpace) {
            options.addressSpaceCap = cap << 20;
        } else {
            options.descriptorCap = cap;
        }
        helper.started = Clock::now();
        helper.process = std::make_unique<HelperProcess>(plan.program, std::move(options));
        helpers.push_back(std::move(helper));
    }

    // A hello already in its pipe is read even once the deadline has passed.
    const auto helloDeadline = Clock::now() + plan.helloDeadline;
    for (Running& helper : helpers) {
        const auto frame = helper.process->nextFrame(std::max(left(helloDeadline), std::chrono::milliseconds(200)));
        if (frame && frame->value("messageType", "") == "hello") {
            helper.outcome.hello = true;
            helper.instance = frame->value("helperInstanceId", "");
            continue;
        }
        // Its output ended (or it hangs without one): it ends now, or counts as still running.
        noteEnd(helper, helper.process->waitExit(std::chrono::seconds(1)), helper.started);
    }

    // Some end on their own after their hello; those are told apart from ends the sweep asked for.
    for (Running& helper : helpers) {
        if (helper.outcome.status || !helper.outcome.hello) continue;
        if (auto status = helper.process->waitExit(std::chrono::milliseconds(0))) {
            noteEnd(helper, status, helper.started);
            helper.outcome.endedBeforeAsked = true;
        }
    }

    switch (plan.ending) {
        case SweepEnding::endOfInput:
            for (Running& helper : helpers) helper.process->closeInput();
            break;
        case SweepEnding::shutdown:
            for (Running& helper : helpers) {
                if (helper.outcome.hello && !helper.outcome.status) {
                    helper.process->send(helper.instance, "Shutdown", nlohmann::json::object(), "sweep");
                } else {
                    helper.process->closeInput();
                }
            }
            break;
        case SweepEnding::ownerDeath:
            stand->end();
            break;
    }
    const auto asked = Clock::now();

    // Every helper looked at in turn, each look waiting on its pipes for about a millisecond
    // (less than that would leave no time to wait at all, and the loop would spin). One that said
    // no hello but had not ended is waited for too.
    const auto endDeadline = asked + plan.endDeadline;
    for (bool waiting = true; waiting;) {
        waiting = false;
        for (Running& helper : helpers) {
            if (helper.outcome.status) continue;
            const auto from = helper.outcome.hello ? asked : helper.started;
            if (auto status = helper.process->waitExit(std::chrono::milliseconds(2))) {
                noteEnd(helper, status, from);
            } else if (Clock::now() < endDeadline) {
                waiting = true;
            } else {
                helper.outcome.milliseconds = millisecondsBetween(from, Clock::now());
            }
        }
    }

    std::vector<CapOutcome> outcomes;
    for (Running& helper : helpers) {
        while (auto frame = helper.process->nextFrame(std::chrono::milliseconds(0))) {
            if (frame->value("messageType", "") == "Ack" && frame->value("requestId", "") == "sweep") {
                helper.outcome.acknowledged = true;
            }
        }
        helper.outcome.diagnostics = helper.process->diagnostics();
        outcomes.push_back(std::move(helper.outcome));
    }
    return outcomes;  // the helpers still running are killed as they go
}

}  // namespace norvel2::test

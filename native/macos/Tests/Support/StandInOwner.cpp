/*
 * Spawns /bin/sleep as a separate process for helpers to watch, and kills and reaps it when ended
 * or destroyed.
 */
#include "StandInOwner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace norvel2::test {

StandInOwner::StandInOwner() {
    char sleepProgram[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleepProgram, seconds, nullptr};
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
}

void StandInOwner::end() {
    // Skips a failed spawn or a second end: kill with -1 would signal every process it may.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace norvel2::test

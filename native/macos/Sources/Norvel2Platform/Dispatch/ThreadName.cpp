#include <pthread.h>

#include <string>

#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

void setCurrentThreadName(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace norvel2

# Third-party libraries. whisper.cpp is found installed, or in the cache scripts/bootstrap fills.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(ZLIB REQUIRED)

set(NORVEL2_WHISPER_VERSION 1.9.1)
if(DEFINED ENV{NORVEL2_CACHE})
  set(_norvel2_cache $ENV{NORVEL2_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_norvel2_cache $ENV{XDG_CACHE_HOME}/norvel2)
else()
  set(_norvel2_cache $ENV{HOME}/.cache/norvel2)
endif()
list(APPEND CMAKE_PREFIX_PATH ${_norvel2_cache}/whisper.cpp-${NORVEL2_WHISPER_VERSION})

find_package(whisper CONFIG REQUIRED)
find_package(parakeet CONFIG REQUIRED)

# whisper.cpp ships its version file under a name find_package does not read, so the
# version is checked by scripts/bootstrap when it builds the cache.

# One target each for whisper, parakeet and ggml, whatever the installed config calls them.
foreach(lib whisper parakeet)
  if(NOT TARGET Norvel2::${lib})
    add_library(Norvel2::${lib} INTERFACE IMPORTED GLOBAL)
    if(TARGET ${lib})
      target_link_libraries(Norvel2::${lib} INTERFACE ${lib})
    else()
      target_link_libraries(Norvel2::${lib} INTERFACE ${lib}::${lib})
    endif()
  endif()
endforeach()
if(NOT TARGET Norvel2::ggml)
  add_library(Norvel2::ggml INTERFACE IMPORTED GLOBAL)
  if(TARGET ggml::ggml)
    target_link_libraries(Norvel2::ggml INTERFACE ggml::ggml)
  else()
    target_link_libraries(Norvel2::ggml INTERFACE ggml)
  endif()
endif()

# libjpeg-turbo's TurboJPEG API, for screenshots.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
if(NOT TARGET Norvel2::turbojpeg)
  add_library(Norvel2::turbojpeg INTERFACE IMPORTED GLOBAL)
  target_link_libraries(Norvel2::turbojpeg INTERFACE PkgConfig::TURBOJPEG)
endif()

if(NORVEL2_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NORVEL2_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

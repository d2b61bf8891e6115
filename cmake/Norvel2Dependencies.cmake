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

# ICU, zlib, libuuid and TurboJPEG: shared, except in a program marked by norvel2_static_program.
# The helper programs start often and must answer quickly; most of a dynamic start was the loader
# mapping, relocating and binding libstdc++ and ICU, so they link every library but the C
# library statically.
set(_norvel2_static_on "$<BOOL:$<TARGET_PROPERTY:NORVEL2_STATIC_LIBRARIES>>")
function(_norvel2_library name shared)
  set(static_paths "")
  foreach(archive IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "NORVEL2_STATIC_${archive}" variable)
    find_library(${variable} NAMES ${archive})
    if(NOT ${variable})
      set(static_paths "")
      break()
    endif()
    list(APPEND static_paths ${${variable}})
  endforeach()
  add_library(Norvel2::${name} INTERFACE IMPORTED GLOBAL)
  if(static_paths)
    foreach(item IN LISTS shared)
      target_link_libraries(Norvel2::${name} INTERFACE "$<$<NOT:${_norvel2_static_on}>:${item}>")
    endforeach()
    foreach(item IN LISTS static_paths)
      target_link_libraries(Norvel2::${name} INTERFACE "$<${_norvel2_static_on}:${item}>")
    endforeach()
  else()
    target_link_libraries(Norvel2::${name} INTERFACE ${shared})
  endif()
endfunction()
_norvel2_library(icu "ICU::i18n;ICU::uc" libicui18n.a libicuuc.a libicudata.a)
_norvel2_library(zlib ZLIB::ZLIB libz.a)
_norvel2_library(uuid uuid libuuid.a)
_norvel2_library(turbojpeg PkgConfig::TURBOJPEG libturbojpeg.a)

# A program linked this way starts in about half the time: the C library is the only shared
# one. It stays position-independent although that costs ten thousand load-time relocations
# (vtables, type information, ICU's tables) at every start: the helpers read files and
# messages they do not control, and their code must not lie at an address known in advance.
# The sanitizer runtimes expect the shared C++ runtime, so sanitizer builds keep the usual
# linking.
function(norvel2_static_program target)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  set_target_properties(${target} PROPERTIES NORVEL2_STATIC_LIBRARIES ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

if(NORVEL2_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NORVEL2_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

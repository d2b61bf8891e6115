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

# A program linked this way starts in about half the time: it carries every library it uses, so
# no loader maps, relocates and binds shared libraries at each start. Where the toolchain and
# every library allow, the C library is linked in too, as a static position-independent
# executable; otherwise it stays the one shared library. Either way the program stays
# position-independent although that costs ten thousand load-time relocations (vtables, type
# information, ICU's tables) at every start: the helpers read files and messages they do not
# control, and their code must not lie at an address known in advance. Unused sections are
# dropped, which also drops their relocations. The programs use no name service, dlopen or
# iconv, the parts of a static C library that would need shared ones at run time. The
# sanitizer runtimes expect the shared C++ runtime, so sanitizer builds keep the usual linking.
function(norvel2_static_program target)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  set_target_properties(${target} PROPERTIES NORVEL2_STATIC_LIBRARIES ON)
  if(NOT DEFINED NORVEL2_STATIC_PIE)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
    check_cxx_source_compiles("#include <cmath>\n#include <thread>\nint main(int c, char**) { std::thread([]{}).join(); return int(std::sin(c)); }" NORVEL2_STATIC_PIE_LINKS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    set(all_static ${NORVEL2_STATIC_PIE_LINKS})
    foreach(archive libicui18n.a libicuuc.a libicudata.a libz.a libuuid.a libturbojpeg.a)
      string(MAKE_C_IDENTIFIER "NORVEL2_STATIC_${archive}" variable)
      if(NOT ${variable})
        set(all_static OFF)
      endif()
    endforeach()
    set(pending Norvel2::whisper Norvel2::parakeet Norvel2::ggml)
    set(seen "")
    while(pending)
      list(POP_FRONT pending item)
      if(NOT TARGET ${item} OR item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${item})
      get_target_property(type ${item} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(configurations ${item} IMPORTED_CONFIGURATIONS)
        set(locations "")
        get_target_property(location ${item} IMPORTED_LOCATION)
        list(APPEND locations ${location})
        foreach(configuration IN LISTS configurations)
          get_target_property(location ${item} IMPORTED_LOCATION_${configuration})
          list(APPEND locations ${location})
        endforeach()
        foreach(location IN LISTS locations)
          if(location AND NOT location MATCHES "\\.a$")
            set(all_static OFF)
          endif()
        endforeach()
      endif()
      get_target_property(linked ${item} INTERFACE_LINK_LIBRARIES)
      if(linked)
        list(APPEND pending ${linked})
      endif()
    endwhile()
    set(NORVEL2_STATIC_PIE ${all_static} CACHE BOOL "Link the helper programs as static position-independent executables")
  endif()
  if(NORVEL2_STATIC_PIE AND NOT DEFINED NORVEL2_PACKED_RELOCATIONS)
    # Packed relative relocations (GNU ld 2.38 and later, read by glibc 2.36 and later): the
    # table the program walks at start shrinks from about 240 KB to a few, which saves a few
    # per cent of the start. The test runs the program, because a C library that cannot read
    # the packed form would leave every pointer in the table unrelocated.
    include(CheckCXXSourceRuns)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie -fuse-ld=bfd -Wl,-z,pack-relative-relocs -Wl,--fatal-warnings)
    check_cxx_source_runs("static const char* const names[] = {\"first\", \"second\"};\nint main(int c, char**) { return names[c][0] == 's' ? 0 : 1; }" NORVEL2_PACKED_RELOCATIONS_RUN)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    set(NORVEL2_PACKED_RELOCATIONS ${NORVEL2_PACKED_RELOCATIONS_RUN} CACHE BOOL "Link the helper programs with packed relative relocations")
  endif()
  if(NORVEL2_STATIC_PIE AND NORVEL2_PACKED_RELOCATIONS)
    # GNU ld warns here that ggml's dynamic backend loader and ICU's plugin loader call dlopen
    # in a static program; the speech libraries never load backends that way, nor does our code.
    target_link_options(${target} PRIVATE -static-pie -Wl,--gc-sections -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
  elseif(NORVEL2_STATIC_PIE)
    target_link_options(${target} PRIVATE -static-pie -Wl,--gc-sections)
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
  endif()
endfunction()

if(NORVEL2_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NORVEL2_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Writes a header defining NORVEL2_TEST_MODEL_GENERATOR_SOURCE_DIGEST: a digest of every source
# of the test-model generator, so that models kept between runs are named after the code that
# wrote them. Run at build time whenever a source changes:
#   cmake -DFOLDER=<TestModels folder> -DOUTPUT=<header> -P SourceDigest.cmake
file(GLOB sources ${FOLDER}/*.cpp ${FOLDER}/*.h)
list(SORT sources)
set(listing "")
foreach(source IN LISTS sources)
  get_filename_component(name ${source} NAME)
  file(SHA256 ${source} source_digest)
  string(APPEND listing "${name} ${source_digest}\n")
endforeach()
string(SHA256 digest "${listing}")
string(SUBSTRING ${digest} 0 16 digest)
file(WRITE ${OUTPUT}
  "// Written by tools/SourceDigest.cmake.\n#pragma once\n#define NORVEL2_TEST_MODEL_GENERATOR_SOURCE_DIGEST \"${digest}\"\n")

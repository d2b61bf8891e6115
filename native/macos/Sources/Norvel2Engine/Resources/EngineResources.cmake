# Puts the engine's resource bundle where the registry looks for it: the build's resources
# folder, and next to the inference helper program once that target exists.
set(NORVEL2_ENGINE_BUNDLE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/Norvel2Native_Norvel2Engine.bundle)
set(NORVEL2_ENGINE_RESOURCE_DIR "${CMAKE_BINARY_DIR}/resources" CACHE PATH "Folder that holds Norvel2Native_Norvel2Engine.bundle")

file(GLOB_RECURSE _norvel2_bundle_files CONFIGURE_DEPENDS ${NORVEL2_ENGINE_BUNDLE_SOURCE}/*)
set(_norvel2_bundle_stamp ${CMAKE_CURRENT_BINARY_DIR}/engine-bundle.stamp)
add_custom_command(
  OUTPUT ${_norvel2_bundle_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${NORVEL2_ENGINE_RESOURCE_DIR}/Norvel2Native_Norvel2Engine.bundle
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${NORVEL2_ENGINE_BUNDLE_SOURCE}
          ${NORVEL2_ENGINE_RESOURCE_DIR}/Norvel2Native_Norvel2Engine.bundle
  COMMAND ${CMAKE_COMMAND} -E touch ${_norvel2_bundle_stamp}
  DEPENDS ${_norvel2_bundle_files}
  COMMENT "Copying the engine resource bundle"
  VERBATIM)
add_custom_target(Norvel2EngineBundle ALL DEPENDS ${_norvel2_bundle_stamp})
add_dependencies(Norvel2Engine Norvel2EngineBundle)

# Runs once every folder is configured, when the program targets are known.
function(norvel2_bundle_next_to_programs)
  foreach(program Norvel2Inference)
    if(TARGET ${program})
      add_custom_command(TARGET ${program} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${NORVEL2_ENGINE_BUNDLE_SOURCE}
                $<TARGET_FILE_DIR:${program}>/Norvel2Native_Norvel2Engine.bundle
        VERBATIM)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL norvel2_bundle_next_to_programs)

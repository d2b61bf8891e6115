# Puts the engine's resource bundle where the registry looks for it: the build's resources
# folder (target Norvel2EngineBundle).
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

# Each program's own folder adds the copy next to its executable (a POST_BUILD step must be
# declared where the program target is made).

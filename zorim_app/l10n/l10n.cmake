# Interface texts: one data file per language class (l10n/texts/<code>.json, languages in
# l10n/languages.json) is the only source; a generator built here turns them into C++ at build time
# and fails the build on a missing, extra or inconsistent text.

set(ZORIM_L10N_DIR ${CMAKE_CURRENT_SOURCE_DIR}/l10n)
set(ZORIM_L10N_OUT ${CMAKE_CURRENT_BINARY_DIR}/l10n_generated)

# The checks and the code writer are a library so the tests can feed them broken inputs.
add_library(zorim_l10n_catalog STATIC
  ${ZORIM_L10N_DIR}/generator/text_catalog.cpp ${ZORIM_L10N_DIR}/generator/code_writer.cpp)
target_include_directories(zorim_l10n_catalog PUBLIC ${ZORIM_L10N_DIR}/generator)
set_target_properties(zorim_l10n_catalog PROPERTIES AUTOMOC OFF)
target_link_libraries(zorim_l10n_catalog PUBLIC nlohmann_json::nlohmann_json PRIVATE zorim_warnings)

add_executable(zorim_l10n_generator ${ZORIM_L10N_DIR}/generator/main.cpp)
target_link_libraries(zorim_l10n_generator PRIVATE zorim_l10n_catalog zorim_warnings)
set_target_properties(zorim_l10n_generator PROPERTIES AUTOMOC OFF)

file(GLOB ZORIM_L10N_TEXTS CONFIGURE_DEPENDS ${ZORIM_L10N_DIR}/texts/*.json)
set(ZORIM_L10N_SOURCES
  ${ZORIM_L10N_OUT}/l10n/app_localizations.h ${ZORIM_L10N_OUT}/l10n/app_localizations.cpp
  ${ZORIM_L10N_OUT}/l10n/app_texts.h ${ZORIM_L10N_OUT}/l10n/app_texts.cpp)
add_custom_command(
  OUTPUT ${ZORIM_L10N_OUT}/l10n/generated.stamp
  BYPRODUCTS ${ZORIM_L10N_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:zorim_l10n_generator> ${ZORIM_L10N_DIR}/languages.json ${ZORIM_L10N_DIR}/texts
          ${ZORIM_L10N_OUT}/l10n
  DEPENDS zorim_l10n_generator ${ZORIM_L10N_DIR}/languages.json ${ZORIM_L10N_TEXTS}
  COMMENT "Generating the interface text classes"
  VERBATIM)
add_custom_target(zorim_l10n_generate DEPENDS ${ZORIM_L10N_OUT}/l10n/generated.stamp)

target_sources(zorim_app_lib PRIVATE ${ZORIM_L10N_SOURCES})
target_include_directories(zorim_app_lib PUBLIC ${ZORIM_L10N_OUT})
add_dependencies(zorim_app_lib zorim_l10n_generate)

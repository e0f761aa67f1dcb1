# korvanest_pack_assets(TARGET <lib-target> INPUT_DIR <dir> [SYMBOL <name>]
#                       [DEPENDS <files or targets>...])
#
# Packs every file below INPUT_DIR into a static library <lib-target> that
# defines `const korvanest::shell::EmbeddedAssetSet& <name>()` (default name
# embedded_assets; a qualified name such as app::frontend_assets is allowed).
# The source is ${CMAKE_CURRENT_BINARY_DIR}/<lib-target>.cpp; the generated
# header <lib-target>.hpp beside it (on the library's include path) declares
# the accessor.
#
# The packer writes a dependency file listing every file and folder it read,
# so the library is rebuilt when a packed file changes, appears or goes away.
# DEPENDS adds what produces the folder (for example the front end's build
# target or its stamp file).
function(korvanest_pack_assets)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET;INPUT_DIR;SYMBOL" "DEPENDS")
  if(NOT ARG_TARGET OR NOT ARG_INPUT_DIR)
    message(FATAL_ERROR "korvanest_pack_assets: TARGET and INPUT_DIR are required")
  endif()
  if(NOT ARG_SYMBOL)
    set(ARG_SYMBOL embedded_assets)
  endif()
  get_filename_component(input_dir "${ARG_INPUT_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(source ${out_dir}/${ARG_TARGET}.cpp)
  set(header ${out_dir}/${ARG_TARGET}.hpp)
  set(depfile ${out_dir}/${ARG_TARGET}.d)

  add_custom_command(
    OUTPUT ${source} ${header}
    COMMAND korvanest_asset_packer ${input_dir} ${source}
            --symbol ${ARG_SYMBOL} --header ${header} --depfile ${depfile}
    DEPENDS korvanest_asset_packer ${ARG_DEPENDS}
    DEPFILE ${depfile}
    COMMENT "Packing assets of ${input_dir}"
    VERBATIM)

  add_library(${ARG_TARGET} STATIC ${source} ${header})
  target_include_directories(${ARG_TARGET} PUBLIC ${out_dir})
  target_link_libraries(${ARG_TARGET} PUBLIC korvanest_shell PRIVATE korvanest_warnings)
endfunction()

# corvane_embed_assets(<output.cpp> TOOL <command> DEPENDS <files or targets>)
# The page's built files (ui/dist, made by `npm run build`) and the icons,
# compiled into the app gzip-compressed: writes <output.cpp> with `command`
# (embed_assets_tool, built for the machine that builds).
function(corvane_embed_assets output)
  cmake_parse_arguments(E "" "" "TOOL;DEPENDS" ${ARGN})
  set(ui_dist ${PROJECT_SOURCE_DIR}/ui/dist)
  if(NOT EXISTS ${ui_dist}/index.html)
    message(FATAL_ERROR "ui/dist is missing: build the page first (scripts/build does it)")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ui_dist}/*)
  set(asset_args)
  foreach(file ${files})
    file(RELATIVE_PATH rel ${ui_dist} ${file})
    list(APPEND asset_args "/${rel}=${file}")
  endforeach()
  foreach(icon 32x32.png 128x128.png 128x128@2x.png)
    list(APPEND files ${PROJECT_SOURCE_DIR}/icons/${icon})
    list(APPEND asset_args "/icons/${icon}=${PROJECT_SOURCE_DIR}/icons/${icon}")
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${E_TOOL} ${output} ${asset_args}
    DEPENDS ${E_DEPENDS} ${files}
    COMMENT "Embedding the page's files")
endfunction()

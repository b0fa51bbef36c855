# The installed layout and the build folder's copy of it. The program finds
# its helpers relative to its executable (util/program_files): beside it in
# a build folder, under these folders of the prefix once installed.
set(PENNORAK_INSTALL_BINDIR bin)
set(PENNORAK_INSTALL_MODULEDIR lib/pennorak)
set(PENNORAK_INSTALL_DATADIR share/pennorak)
file(RELATIVE_PATH PENNORAK_MODULES_FROM_BIN /${PENNORAK_INSTALL_BINDIR} /${PENNORAK_INSTALL_MODULEDIR})
file(RELATIVE_PATH PENNORAK_DATA_FROM_BIN /${PENNORAK_INSTALL_BINDIR} /${PENNORAK_INSTALL_DATADIR})
set_source_files_properties(src/util/program_files.cpp TARGET_DIRECTORY pennorak_util PROPERTIES COMPILE_DEFINITIONS
  "PENNORAK_MODULES_FROM_BIN=\"${PENNORAK_MODULES_FROM_BIN}\";PENNORAK_DATA_FROM_BIN=\"${PENNORAK_DATA_FROM_BIN}\"")

# A build folder holds its executables and modules side by
# side; the files from elsewhere are linked in beside them.
file(CREATE_LINK ${DUCKDB_LIBRARY} ${CMAKE_BINARY_DIR}/libduckdb.so SYMBOLIC)
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tools/typst-sidecar ${CMAKE_BINARY_DIR}/typst-sidecar SYMBOLIC)

install(TARGETS pennorak RUNTIME DESTINATION ${PENNORAK_INSTALL_BINDIR})
install(TARGETS pennorak-script-host pennorak-pdf-worker RUNTIME DESTINATION ${PENNORAK_INSTALL_MODULEDIR})
install(TARGETS pennorak_office_tmp LIBRARY DESTINATION ${PENNORAK_INSTALL_MODULEDIR})
get_property(PENNORAK_MODULES GLOBAL PROPERTY PENNORAK_MODULES)
install(TARGETS ${PENNORAK_MODULES} pennorak_window_module pennorak_serve_module LIBRARY DESTINATION ${PENNORAK_INSTALL_MODULEDIR})
install(FILES ${DUCKDB_LIBRARY} DESTINATION ${PENNORAK_INSTALL_MODULEDIR})
# The Typst sidecar runs under the system's Node with its own packages.
install(FILES tools/typst-sidecar/sidecar.js tools/typst-sidecar/package.json
  DESTINATION ${PENNORAK_INSTALL_DATADIR}/typst-sidecar)
# The packages' folder may be a link; its files are installed, not the link.
file(REAL_PATH tools/typst-sidecar/node_modules PENNORAK_SIDECAR_PACKAGES BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
install(DIRECTORY ${PENNORAK_SIDECAR_PACKAGES}/ DESTINATION ${PENNORAK_INSTALL_DATADIR}/typst-sidecar/node_modules
  USE_SOURCE_PERMISSIONS)

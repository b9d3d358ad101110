# The Debian package: `cpack` in a build directory makes kavrel_<version>_<arch>.deb
# from the install component "kavrel" (cmake/Install.cmake) under /usr. Releases come
# from scripts/package.sh, which configures a separate portable build for it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kavrel maintainers <maintainers@users.noreply.c-seed-0822ca45.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private document indexer with local language models")
# CPack puts the summary above this as the synopsis line.
set(CPACK_PACKAGE_DESCRIPTION "Kavrel watches the folders you choose, extracts the text of your documents
(office formats, PDF, JSON, XML, CSV; images and scans by OCR), asks a local
language model for a summary, category and tags, and keeps everything in a
full-text index on your own disk. The indexer runs in the system tray or as a
user service; the search window finds documents by any word, tag, person or
date. No document content leaves the machine: the only network traffic is the
download of the model files on the first start.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Libraries come from the binaries; the OCR engine reads its English and
# orientation data at run time, which no binary names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tesseract-ocr-eng, tesseract-ocr-osd")
# With the Vulkan backend the programs open the Vulkan loader at run time (no binary names it);
# without loader or driver the models run on the CPU, hence only recommended.
if(KAVREL_WITH_VULKAN)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libvulkan1, mesa-vulkan-drivers")
endif()

# Only our component: a subproject's own install rules (headers, static
# libraries) stay out of the package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};kavrel;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

# The autostart entry lives in /etc, so dpkg keeps a changed copy on removal
# (and drops it on purge). No maintainer scripts: the user service is not
# enabled, and menus, icons and manual pages are refreshed by dpkg triggers.
set(kavrel_conffiles ${PROJECT_BINARY_DIR}/install/conffiles)
file(WRITE ${kavrel_conffiles} "/etc/xdg/autostart/kavrelcli.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kavrel_conffiles})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

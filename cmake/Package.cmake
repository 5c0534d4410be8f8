# The Debian package: `make package` (cpack -G DEB in the build directory) writes
# ombrix_<version>_<arch>.deb with exactly the files of cmake/Install.cmake under /usr.
# Depends comes from dpkg-shlibdeps (package dpkg-dev), which reads the shared libraries that
# the binary links against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ombrix")
set(CPACK_PACKAGE_CONTACT "ombrix maintainers <maintainers@users.noreply.c-seed-9a52b047.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share one directory over HTTP")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Directories that the package creates get the usual rwxr-xr-x, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The binary keeps its symbol table: the diagnostics routes name functions from it.
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_PACKAGE_NAME ombrix)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack puts it first and indents these
# lines by one blank, an empty line becoming " ." (Debian policy, section 5.6.13).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ombrix serves one directory of this machine over HTTP/1.x on port 9090 to the
people on the same network: files, directory listings, byte ranges and
conditional requests, for browsers, curl, wget and aria2c alike.

Each run prints the addresses to open and a fresh user name and password for
HTTP Basic authentication. Runtime diagnostics (CPU and memory profiles,
execution traces) are served under /debug/pprof/ for the pprof tool.

Completion for bash, zsh and fish and a manual page are included.")

include(CPack)

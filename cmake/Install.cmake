# Install rules: the binary, its manual page, and the shell-completion scripts that the built
# binary writes itself (`ombrix completion bash|zsh|fish`), each where its shell looks without
# any setup by the user. Paths are relative to the install prefix, so the same rules serve
# `make install` (/usr/local) and the Debian package (/usr).
#
#   bin/ombrix
#   share/man/man1/ombrix.1.gz
#   share/bash-completion/completions/ombrix    bash-completion loads it on first use; it
#                                                searches every XDG_DATA_DIRS entry, which
#                                                defaults to /usr/local/share:/usr/share
#   share/zsh/vendor-completions/_ombrix        Debian's zsh: in the default fpath for /usr
#   share/zsh/site-functions/_ombrix            zsh's own default: in Debian's default fpath
#                                                for /usr/local, and other distributions' for /usr
#   share/fish/vendor_completions.d/ombrix.fish fish: for /usr always; for /usr/local when
#                                                XDG_DATA_DIRS names /usr/local/share
include(GNUInstallDirs)

# Not stripped: /debug/pprof/symbol and the profiles name functions from the symbol table.
install(TARGETS ombrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(OMBRIX_GENERATED_DIR ${PROJECT_BINARY_DIR}/install-files)
file(MAKE_DIRECTORY ${OMBRIX_GENERATED_DIR})

# Manual page: the source names a version in its .TH line; the installed copy carries the
# project's version. Written at configure time (only when it changed), compressed at build
# time; gzip -n keeps the archive free of time stamps, so rebuilds give identical bytes.
set(OMBRIX_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/ombrix.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OMBRIX_MAN_SOURCE})
file(READ ${OMBRIX_MAN_SOURCE} ombrix_man_text)
string(REGEX REPLACE "(\n\\.TH [^\n]*\")ombrix [^\"\n]*\"" "\\1ombrix ${PROJECT_VERSION}\""
       ombrix_man_text "${ombrix_man_text}")
set(OMBRIX_MAN_PAGE ${OMBRIX_GENERATED_DIR}/ombrix.1)
if(EXISTS ${OMBRIX_MAN_PAGE})
  file(READ ${OMBRIX_MAN_PAGE} ombrix_man_old)
else()
  set(ombrix_man_old "")
endif()
if(NOT ombrix_man_old STREQUAL ombrix_man_text)
  file(WRITE ${OMBRIX_MAN_PAGE} "${ombrix_man_text}")
endif()

find_program(OMBRIX_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${OMBRIX_MAN_PAGE}.gz
  COMMAND ${OMBRIX_GZIP} -9 -n -f -k ${OMBRIX_MAN_PAGE}
  DEPENDS ${OMBRIX_MAN_PAGE}
  COMMENT "Compressing the manual page"
  VERBATIM)

# Completion scripts, written by the binary that was just built, so they always match its
# command tree. Written to a temporary name first: a failing run leaves no half script behind.
set(OMBRIX_COMPLETIONS "")
foreach(shell_and_file IN ITEMS "bash|ombrix" "zsh|_ombrix" "fish|ombrix.fish")
  string(REPLACE "|" ";" shell_and_file "${shell_and_file}")
  list(GET shell_and_file 0 shell)
  list(GET shell_and_file 1 file)
  set(out ${OMBRIX_GENERATED_DIR}/${shell}/${file})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRIX_GENERATED_DIR}/${shell}
    COMMAND sh -c "\"$0\" completion \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\""
            $<TARGET_FILE:ombrix> ${shell} ${out}
    DEPENDS ombrix
    COMMENT "Writing the ${shell} completion script"
    VERBATIM)
  list(APPEND OMBRIX_COMPLETIONS ${out})
endforeach()

add_custom_target(ombrix_install_files ALL DEPENDS ${OMBRIX_MAN_PAGE}.gz ${OMBRIX_COMPLETIONS})

install(FILES ${OMBRIX_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${OMBRIX_GENERATED_DIR}/bash/ombrix
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${OMBRIX_GENERATED_DIR}/zsh/_ombrix
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${OMBRIX_GENERATED_DIR}/zsh/_ombrix
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)
install(FILES ${OMBRIX_GENERATED_DIR}/fish/ombrix.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

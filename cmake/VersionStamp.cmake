# wendmark_version_stamp(<target> [VERSION <major.minor.release.build>])
#
# Stamps the executable <target> with a four-field version (the project's
# when VERSION is not given): an ELF note "Wendmark", type 1, in the section
# .note.wendmark.version, whose descriptor is the four fields as 32-bit
# integers. Each field is 0..65535, as in a Windows file version.
# platform/version_stamp.h reads it back; `readelf -n` shows it.
set(WENDMARK_VERSION_STAMP_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version_stamp.cpp.in)

function(wendmark_version_stamp target)
  cmake_parse_arguments(PARSE_ARGV 1 stamp "" "VERSION" "")
  if(stamp_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "wendmark_version_stamp: unknown arguments ${stamp_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED stamp_VERSION)
    set(stamp_VERSION ${Wendmark_VERSION})
  endif()
  if(NOT stamp_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "wendmark_version_stamp(${target}): \"${stamp_VERSION}\" is not major.minor.release.build")
  endif()
  set(fields ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
  set(normalised "")
  foreach(field IN LISTS fields)
    # Leading zeros would make an octal C++ literal; a long text overflows math().
    string(REGEX REPLACE "^0+([0-9])" "\\1" field "${field}")
    string(LENGTH "${field}" digits)
    if(digits GREATER 5 OR field GREATER 65535)
      message(FATAL_ERROR "wendmark_version_stamp(${target}): field ${field} of ${stamp_VERSION} is over 65535")
    endif()
    list(APPEND normalised ${field})
  endforeach()
  list(GET normalised 0 stamp_major)
  list(GET normalised 1 stamp_minor)
  list(GET normalised 2 stamp_release)
  list(GET normalised 3 stamp_build)
  string(JOIN "." stamp_version ${normalised})

  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "wendmark_version_stamp(${target}): only an executable can be stamped")
  endif()
  # Two notes would leave a reader to guess which one counts.
  get_target_property(already ${target} WENDMARK_VERSION_STAMP)
  if(already)
    message(FATAL_ERROR "wendmark_version_stamp(${target}): already stamped with ${already}")
  endif()
  set_target_properties(${target} PROPERTIES WENDMARK_VERSION_STAMP ${stamp_version})

  # One source per version, shared by the targets that carry it.
  string(REPLACE "." "_" suffix ${stamp_version})
  set(source ${PROJECT_BINARY_DIR}/version_stamp/version_stamp_${suffix}.cpp)
  configure_file(${WENDMARK_VERSION_STAMP_TEMPLATE} ${source} @ONLY)
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
                              SKIP_AUTOMOC ON SKIP_AUTOUIC ON SKIP_AUTORCC ON)
  target_sources(${target} PRIVATE ${source})
endfunction()

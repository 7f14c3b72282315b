# Settings the maker chooses per build: the hosted-service and update host
# names, the two pinned update-feed keys and the installer publisher's root
# pin. They end up in one generated header, common/build_settings.h.
#
# The defaults are the safe "unconfigured" state: no host, no key, no pin, so
# nothing is contacted and no update is trusted. With QV_TEST_MATERIAL on (the
# default outside release builds) the build makes its own test keys under
# <build>/test-material and pins them, and the host names point at names the
# simulated machine maps to local stand-ins. A release build (QV_RELEASE)
# refuses test material.
option(QV_RELEASE "A release build: refuse test material" OFF)
if(QV_RELEASE)
  set(qv_test_material_default OFF)
else()
  set(qv_test_material_default ON)
endif()
option(QV_TEST_MATERIAL "Pin test keys made by the build" ${qv_test_material_default})

set(QV_SERVICE_HOST "" CACHE STRING "Host name of the hosted report and feedback service")
set(QV_UPDATE_HOST "" CACHE STRING "Host name of the update feed and downloads")
set(QV_FEED_KEY_1 "" CACHE STRING "Update-feed public key 1 (64 hex digits)")
set(QV_FEED_KEY_2 "" CACHE STRING "Update-feed public key 2 (64 hex digits)")
set(QV_PUBLISHER_ROOT_SHA1 "" CACHE STRING "SHA-1 thumbprint of the installer publisher's root (40 hex digits)")

set(qv_material ${CMAKE_BINARY_DIR}/test-material)
set(service_host "${QV_SERVICE_HOST}")
set(update_host "${QV_UPDATE_HOST}")
set(feed_key_1 "${QV_FEED_KEY_1}")
set(feed_key_2 "${QV_FEED_KEY_2}")
set(root_sha1 "${QV_PUBLISHER_ROOT_SHA1}")

if(QV_RELEASE AND QV_TEST_MATERIAL)
  message(FATAL_ERROR "A release build cannot pin test material (QV_TEST_MATERIAL is on)")
endif()

if(QV_TEST_MATERIAL)
  find_program(QV_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${qv_material})
  # One Ed25519 key pair per feed key id, made once per build folder.
  foreach(id 1 2)
    set(pem ${qv_material}/feed-key-${id}.pem)
    if(NOT EXISTS ${pem})
      execute_process(COMMAND ${QV_OPENSSL} genpkey -algorithm ed25519 -out ${pem}
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl could not make the test feed key ${id}")
      endif()
    endif()
    execute_process(COMMAND ${QV_OPENSSL} pkey -in ${pem} -pubout -outform DER
                    OUTPUT_FILE ${qv_material}/feed-key-${id}.der RESULT_VARIABLE rc)
    file(READ ${qv_material}/feed-key-${id}.der der HEX)
    string(LENGTH "${der}" n)
    math(EXPR start "${n} - 64")
    string(SUBSTRING "${der}" ${start} 64 pub)
    file(WRITE ${qv_material}/feed-key-${id}.pub "${pub}\n")
    if(feed_key_${id} STREQUAL "")
      set(feed_key_${id} ${pub})
    endif()
  endforeach()
  if(service_host STREQUAL "")
    set(service_host "service.quorvane.test")
  endif()
  if(update_host STREQUAL "")
    set(update_host "updates.quorvane.test")
  endif()
  # The code-signing test PKI (publisher root, intermediate, leaves, TSA),
  # made once per build folder; its root is the pinned publisher root.
  set(qv_pki ${qv_material}/pki)
  if(NOT EXISTS ${qv_pki}/publisher-root.sha1)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-test-pki ${qv_pki} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "scripts/make-test-pki could not make the test PKI")
    endif()
  endif()
  file(COPY_FILE ${qv_pki}/publisher-root.sha1 ${qv_material}/publisher-root.sha1 ONLY_IF_DIFFERENT)
  if(root_sha1 STREQUAL "")
    file(STRINGS ${qv_material}/publisher-root.sha1 root_sha1 LIMIT_COUNT 1)
  endif()
endif()

# A release refuses any value recorded as test material in this build folder.
if(QV_RELEASE AND EXISTS ${qv_material})
  file(GLOB known ${qv_material}/*.pub ${qv_material}/*.sha1)
  foreach(f ${known})
    file(STRINGS ${f} v LIMIT_COUNT 1)
    foreach(s feed_key_1 feed_key_2 root_sha1)
      if(NOT v STREQUAL "" AND "${${s}}" STREQUAL "${v}")
        message(FATAL_ERROR "A release build cannot pin test material (${s} is ${f})")
      endif()
    endforeach()
  endforeach()
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/common/build_settings.h @ONLY)

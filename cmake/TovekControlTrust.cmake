# The control API's built-in trust: the service's Ed25519 verification key, its key id and the two default
# gateways. A release takes them from the deployment settings below, checked here so that a malformed value stops
# the configure step; a product build takes them from nowhere else (no environment variable, file or run-time
# setting), since anyone able to write one could sign updates. A public key is not a secret.
#
# Every other build trusts a test key pair made into the build tree at its first configure (never committed, as
# code signing's pair): its public half, a key id and two seed hosts derived from it. The test service signs with
# the private half (TOVEK_TEST_CONTROL_KEY, the PEM file), so one build serves the unit tests, the end-to-end tests
# and the demo. A release refuses that generated key.
option(TOVEK_RELEASE "Build for release: no local test fixtures" OFF)
set(TOVEK_CONTROL_PUBLIC_KEY "" CACHE STRING
  "Release: Ed25519 public key of the control API, 43 base64url characters")
set(TOVEK_CONTROL_KEY_ID "" CACHE STRING
  "Release: key id that signed documents must name, 39 ASCII characters")
set(TOVEK_CONTROL_SEEDS "" CACHE STRING
  "Release: the two default gateway hosts, of the contract host form, separated by a semicolon")

# Key ids of the generated test keys start so; a release refuses them too, in case a test key was copied over.
set(tovek_test_key_id_prefix "tovek-test-control-")
set(tovek_test_control_dir ${PROJECT_BINARY_DIR}/control)
set(tovek_test_control_pem ${tovek_test_control_dir}/test-control-key.pem)

# tovek_base64url(HEX OUT): the base64url text (no padding) of the bytes written as hexadecimal digits.
function(tovek_base64url hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
  string(LENGTH "${hex}" length)
  set(text "")
  set(at 0)
  while(at LESS length)
    math(EXPR left "${length} - ${at}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${at} ${left} group)
    # A short last group is padded with zero bits to whole characters: 1 byte gives 2, 2 bytes give 3.
    math(EXPR bits "${left} * 4")
    math(EXPR value "0x${group}" OUTPUT_FORMAT DECIMAL)
    math(EXPR chars "(${bits} + 5) / 6")
    math(EXPR pad "${chars} * 6 - ${bits}")
    math(EXPR value "${value} << ${pad}")
    set(index ${chars})
    set(piece "")
    while(index GREATER 0)
      math(EXPR digit "${value} & 63")
      string(SUBSTRING "${alphabet}" ${digit} 1 char)
      set(piece "${char}${piece}")
      math(EXPR value "${value} >> 6")
      math(EXPR index "${index} - 1")
    endwhile()
    string(APPEND text "${piece}")
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# tovek_test_control_public(PEM OUT_HEX): the raw public key of a PEM private key, as hexadecimal digits.
function(tovek_test_control_public pem out)
  execute_process(COMMAND openssl pkey -in ${pem} -pubout -outform DER
    OUTPUT_FILE ${tovek_test_control_dir}/test-control-key.pub.der RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl could not read the test control key ${pem}")
  endif()
  # The DER public key is a 12-byte header and the 32-byte key.
  file(READ ${tovek_test_control_dir}/test-control-key.pub.der der HEX)
  string(SUBSTRING "${der}" 24 64 key)
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

if(TOVEK_RELEASE)
  if(TOVEK_CONTROL_PUBLIC_KEY STREQUAL "" OR TOVEK_CONTROL_KEY_ID STREQUAL "" OR TOVEK_CONTROL_SEEDS STREQUAL "")
    message(FATAL_ERROR "A release build needs TOVEK_CONTROL_PUBLIC_KEY, TOVEK_CONTROL_KEY_ID and TOVEK_CONTROL_SEEDS")
  endif()
  if(TOVEK_CONTROL_KEY_ID MATCHES "^${tovek_test_key_id_prefix}")
    message(FATAL_ERROR "A release build refuses the generated test control key id ${TOVEK_CONTROL_KEY_ID}")
  endif()
  if(EXISTS ${tovek_test_control_pem})
    tovek_test_control_public(${tovek_test_control_pem} generated_hex)
    tovek_base64url(${generated_hex} generated_key)
    if(TOVEK_CONTROL_PUBLIC_KEY STREQUAL generated_key)
      message(FATAL_ERROR "A release build refuses the generated test control key ${generated_key}")
    endif()
  endif()
  set(tovek_control_key "${TOVEK_CONTROL_PUBLIC_KEY}")
  set(tovek_control_key_id "${TOVEK_CONTROL_KEY_ID}")
  set(tovek_control_seeds "${TOVEK_CONTROL_SEEDS}")
  set(TOVEK_TEST_CONTROL_KEY "" CACHE INTERNAL "The generated control key (PEM) the test service signs with")
else()
  if(NOT TOVEK_CONTROL_PUBLIC_KEY STREQUAL "" OR NOT TOVEK_CONTROL_KEY_ID STREQUAL "" OR NOT TOVEK_CONTROL_SEEDS STREQUAL "")
    message(WARNING "TOVEK_CONTROL_* are read by release builds only; this build trusts its generated test key")
  endif()
  if(NOT EXISTS ${tovek_test_control_pem})
    file(MAKE_DIRECTORY ${tovek_test_control_dir})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${tovek_test_control_pem}
      RESULT_VARIABLE keygen_result)
    if(NOT keygen_result EQUAL 0)
      message(FATAL_ERROR "openssl could not generate the test control key")
    endif()
    file(CHMOD ${tovek_test_control_pem} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  tovek_test_control_public(${tovek_test_control_pem} key_hex)
  tovek_base64url(${key_hex} tovek_control_key)
  # The id and the seeds follow from the key, so a build tree keeps them as long as it keeps its key.
  string(SHA256 key_digest "${key_hex}")
  string(SUBSTRING "${key_digest}" 0 20 id_part)
  set(tovek_control_key_id "${tovek_test_key_id_prefix}${id_part}")
  string(SUBSTRING "${key_digest}" 20 20 seed_a)
  string(SUBSTRING "${key_digest}" 40 20 seed_b)
  set(tovek_control_seeds "${seed_a}.com;${seed_b}.xyz")
  set(TOVEK_TEST_CONTROL_KEY "${tovek_test_control_pem}" CACHE INTERNAL
    "The generated control key (PEM) the test service signs with")
endif()

if(NOT tovek_control_key MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "TOVEK_CONTROL_PUBLIC_KEY must be base64url text: ${tovek_control_key}")
endif()
string(LENGTH "${tovek_control_key}" tovek_key_length)
# 32 bytes are 43 characters, the last of which carries four bits and two zero bits.
if(NOT tovek_key_length EQUAL 43 OR NOT tovek_control_key MATCHES "[AEIMQUYcgkosw048]$")
  message(FATAL_ERROR "TOVEK_CONTROL_PUBLIC_KEY must be the 43 characters of 32 bytes: ${tovek_control_key}")
endif()
string(LENGTH "${tovek_control_key_id}" tovek_key_id_length)
if(NOT tovek_key_id_length EQUAL 39 OR NOT tovek_control_key_id MATCHES "^[ -~]+$" OR tovek_control_key_id MATCHES "[\"\\\\]")
  message(FATAL_ERROR "TOVEK_CONTROL_KEY_ID must be 39 printable ASCII characters without quotes: ${tovek_control_key_id}")
endif()
list(LENGTH tovek_control_seeds tovek_seed_count)
if(NOT tovek_seed_count EQUAL 2)
  message(FATAL_ERROR "TOVEK_CONTROL_SEEDS must name two hosts: ${tovek_control_seeds}")
endif()
foreach(seed IN LISTS tovek_control_seeds)
  if(NOT seed MATCHES "^[a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9]\\.(xyz|shop|online|live|com|casa|best|cam|click)$")
    message(FATAL_ERROR "TOVEK_CONTROL_SEEDS: ${seed} is not of the contract host form")
  endif()
endforeach()
list(GET tovek_control_seeds 0 tovek_seed_1)
list(GET tovek_control_seeds 1 tovek_seed_2)

# tovek_control_trust(SOURCE): the settings reach the one source file that defines them.
function(tovek_control_trust source)
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS
    "TOVEK_CONTROL_PUBLIC_KEY=\"${tovek_control_key}\""
    "TOVEK_CONTROL_KEY_ID=\"${tovek_control_key_id}\""
    "TOVEK_CONTROL_SEED_1=\"${tovek_seed_1}\""
    "TOVEK_CONTROL_SEED_2=\"${tovek_seed_2}\"")
endfunction()

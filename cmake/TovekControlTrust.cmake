# The control API's built-in trust: the service's Ed25519 verification key, its key id and the two default
# gateways. Deployment settings, checked here so that a malformed value stops the configure step; a product
# build takes them from nowhere else (no environment variable, file or run-time setting), since anyone able to
# write one could sign updates. A public key is not a secret.
set(TOVEK_CONTROL_PUBLIC_KEY "ozBAkvpm2UtwZ302ZtGFrD2Uy9moSLKw0tOBLql9RAM" CACHE STRING
  "Ed25519 public key of the control API, 43 base64url characters")
set(TOVEK_CONTROL_KEY_ID "tovek-control-ed25519-2026-12-primary01" CACHE STRING
  "Key id that signed documents must name, 39 ASCII characters")
set(TOVEK_CONTROL_SEEDS "45d43f3c4ebf2349f1c5.com;ba1415a53e4979a386bf.xyz" CACHE STRING
  "The two default gateway hosts, of the contract host form, separated by a semicolon")

if(NOT TOVEK_CONTROL_PUBLIC_KEY MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "TOVEK_CONTROL_PUBLIC_KEY must be base64url text: ${TOVEK_CONTROL_PUBLIC_KEY}")
endif()
string(LENGTH "${TOVEK_CONTROL_PUBLIC_KEY}" tovek_key_length)
# 32 bytes are 43 characters, the last of which carries four bits and two zero bits.
if(NOT tovek_key_length EQUAL 43 OR NOT TOVEK_CONTROL_PUBLIC_KEY MATCHES "[AEIMQUYcgkosw048]$")
  message(FATAL_ERROR "TOVEK_CONTROL_PUBLIC_KEY must be the 43 characters of 32 bytes: ${TOVEK_CONTROL_PUBLIC_KEY}")
endif()
string(LENGTH "${TOVEK_CONTROL_KEY_ID}" tovek_key_id_length)
if(NOT tovek_key_id_length EQUAL 39 OR NOT TOVEK_CONTROL_KEY_ID MATCHES "^[ -~]+$" OR TOVEK_CONTROL_KEY_ID MATCHES "[\"\\\\]")
  message(FATAL_ERROR "TOVEK_CONTROL_KEY_ID must be 39 printable ASCII characters without quotes: ${TOVEK_CONTROL_KEY_ID}")
endif()
list(LENGTH TOVEK_CONTROL_SEEDS tovek_seed_count)
if(NOT tovek_seed_count EQUAL 2)
  message(FATAL_ERROR "TOVEK_CONTROL_SEEDS must name two hosts: ${TOVEK_CONTROL_SEEDS}")
endif()
foreach(seed IN LISTS TOVEK_CONTROL_SEEDS)
  if(NOT seed MATCHES "^[a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9][a-f0-9]\\.(xyz|shop|online|live|com|casa|best|cam|click)$")
    message(FATAL_ERROR "TOVEK_CONTROL_SEEDS: ${seed} is not of the contract host form")
  endif()
endforeach()
list(GET TOVEK_CONTROL_SEEDS 0 tovek_seed_1)
list(GET TOVEK_CONTROL_SEEDS 1 tovek_seed_2)

# tovek_control_trust(SOURCE): the settings reach the one source file that defines them.
function(tovek_control_trust source)
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS
    "TOVEK_CONTROL_PUBLIC_KEY=\"${TOVEK_CONTROL_PUBLIC_KEY}\""
    "TOVEK_CONTROL_KEY_ID=\"${TOVEK_CONTROL_KEY_ID}\""
    "TOVEK_CONTROL_SEED_1=\"${tovek_seed_1}\""
    "TOVEK_CONTROL_SEED_2=\"${tovek_seed_2}\"")
endfunction()

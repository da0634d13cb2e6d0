# Writes the trusted root bundle into a C++ source file: cmake -DINPUT=<pem> -DOUTPUT=<cpp> -P embed_roots.cmake
file(READ "${INPUT}" pem)
string(FIND "${pem}" ")PEM\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "root bundle contains the literal's delimiter")
endif()
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${INPUT}")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT} (${count} roots). Do not edit.
#include <cstddef>
namespace quillo::net::detail {
extern const char tls_root_bundle[];
extern const std::size_t tls_root_count;
const char tls_root_bundle[] = R\"PEM(${pem})PEM\";
const std::size_t tls_root_count = ${count};
}  // namespace quillo::net::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

# Turns the Mozilla root certificates that Debian's ca-certificates ships into one PEM bundle compiled into
# the program, so the assistant's TLS trust does not depend on the system store.
file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${CERT_DIR}")
endif()
set(bundle "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" pem)
  string(APPEND bundle "${pem}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${CERT_DIR}: ${count} root certificates.\n"
  "#include <string_view>\nnamespace assistant {\n"
  "extern const std::string_view kBuiltinRootsPem;\nextern const int kBuiltinRootCount;\n"
  "const int kBuiltinRootCount = ${count};\n"
  "const std::string_view kBuiltinRootsPem = R\"velnorpem(${bundle})velnorpem\";\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

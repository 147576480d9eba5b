# Run as a script (cmake -P) by the build: signs copies of an unsigned library in each way the
# signer check must tell apart, with certificates made here for the purpose. Those of the build
# tree's devkit CA differ from the devkit signer in one thing each; the others come from a CA
# and a signer that no machine trusts.
#
# Inputs: OPENSSL, OSSLSIGNCODE, CA_CERT and CA_KEY (the devkit CA), SIGNER_NAME (the devkit
# signer's name, an accepted one), UNSIGNED (the library), OUT_DIR. Writes OUT_DIR/<case>.dll.

foreach(input OPENSSL OSSLSIGNCODE CA_CERT CA_KEY SIGNER_NAME UNSIGNED OUT_DIR)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "signing_fixtures.cmake: ${input} is not set")
  endif()
endforeach()

set(work "${OUT_DIR}/pki")
file(REMOVE_RECURSE "${OUT_DIR}")
file(MAKE_DIRECTORY "${work}/issued")

function(fixture_tool)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGV0} ${ARGV1} failed (${result}):\n${output}")
  endif()
endfunction()

file(WRITE "${work}/index.txt" "")
file(WRITE "${work}/serial" "1000\n")
file(WRITE "${work}/ca.cnf" [=[
[ca]
default_ca = fixtures

[fixtures]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none

[any_name]
commonName = supplied

[req]
distinguished_name = req_dn
prompt = no

[req_dn]
CN = unused

[own_ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[server_auth]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[no_extended_usage]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[key_encipherment_only]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[self_signed]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
]=])

# One key serves every signer made here; the untrusted CA has its own.
fixture_tool("${OPENSSL}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signer.key)
fixture_tool("${OPENSSL}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-ca.key)
fixture_tool("${OPENSSL}" req -new -config ca.cnf -key signer.key -out signer.csr
             -subj "/CN=${SIGNER_NAME}")
string(TOLOWER "${SIGNER_NAME}" lower_name)
fixture_tool("${OPENSSL}" req -new -config ca.cnf -key signer.key -out lower.csr
             -subj "/CN=${lower_name}")
fixture_tool("${OPENSSL}" req -x509 -config ca.cnf -extensions own_ca -key other-ca.key
             -out other-ca.pem -days 3650 -sha256 -subj "/CN=VevovuRerera Fixture Untrusted CA")

# certify(<name> <csr> <extensions> <ca cert> <ca key> <start> <end>): <name>.pem
function(certify name csr extensions ca_cert ca_key start end)
  fixture_tool("${OPENSSL}" ca -config ca.cnf -batch -notext -in "${csr}" -out "${name}.pem"
               -cert "${ca_cert}" -keyfile "${ca_key}" -extensions "${extensions}"
               -startdate "${start}" -enddate "${end}")
endfunction()

# A period around today, one long past and one to come.
string(TIMESTAMP year "%Y" UTC)
math(EXPR from "${year} - 1")
math(EXPR to "${year} + 5")
set(valid "${from}0101000000Z" "${to}0101000000Z")

certify(expired signer.csr code_signing "${CA_CERT}" "${CA_KEY}" 20200101000000Z 20210101000000Z)
certify(not_yet_valid signer.csr code_signing "${CA_CERT}" "${CA_KEY}" 20400101000000Z
      20410101000000Z)
certify(server_auth signer.csr server_auth "${CA_CERT}" "${CA_KEY}" ${valid})
certify(no_extended_usage signer.csr no_extended_usage "${CA_CERT}" "${CA_KEY}" ${valid})
certify(key_encipherment_only signer.csr key_encipherment_only "${CA_CERT}" "${CA_KEY}" ${valid})
certify(lower_case_name lower.csr code_signing "${CA_CERT}" "${CA_KEY}" ${valid})
certify(untrusted_root signer.csr code_signing other-ca.pem other-ca.key ${valid})
fixture_tool("${OPENSSL}" req -x509 -config ca.cnf -extensions self_signed -key signer.key
             -out self_signed.pem -days 3650 -sha256 -subj "/CN=${SIGNER_NAME}")
# The same signer with its untrusted CA inside the signature, as a publisher of its own would
# ship it.
file(READ "${work}/untrusted_root.pem" leaf)
file(READ "${work}/other-ca.pem" root)
file(WRITE "${work}/untrusted_root_shipped.pem" "${leaf}${root}")

foreach(case IN ITEMS expired not_yet_valid server_auth no_extended_usage key_encipherment_only
                      lower_case_name untrusted_root untrusted_root_shipped self_signed)
  fixture_tool("${OSSLSIGNCODE}" sign -certs "${case}.pem" -key signer.key -h sha256
               -in "${UNSIGNED}" -out "${OUT_DIR}/${case}.dll")
endforeach()

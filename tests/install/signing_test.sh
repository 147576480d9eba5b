#!/usr/bin/env bash
# A build signs its libraries with the code-signing key its deployment names
# (VEVOVURERERA_SIGNER_CERT and VEVOVURERERA_SIGNER_KEY), and with the build tree's devkit key
# when it names none: a small project signs one library each way with the build's own signing
# rules, and each signature verifies against its own CA only.
#
# Usage: signing_test.sh SOURCE_DIR WORK_DIR GENERATOR
set -uo pipefail

source_dir="$1" work="$2" generator="$3"
fail() {
  echo "signing_test: $*" >&2
  exit 1
}
rm -rf "$work"
mkdir -p "$work/own" "$work/project"

# A deployment's own CA and code-signing certificate.
cat >"$work/own/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
CNF
(
  cd "$work/own" &&
    openssl req -x509 -config openssl.cnf -extensions ca -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
      -noenc -keyout ca.key -out ca.pem -days 30 -subj "/CN=Own Deployment CA" &&
    openssl req -new -config openssl.cnf -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc \
      -keyout signer.key -out signer.csr -subj "/CN=Own Deployment Signing" &&
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile openssl.cnf \
      -extensions signer -days 30 -out signer.pem
) >"$work/own/openssl.out" 2>&1 || fail "openssl could not make the own CA: $(tail -n 3 "$work/own/openssl.out")"

cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(signing_check C)
list(APPEND CMAKE_MODULE_PATH "$source_dir/cmake")
include(DevkitSigning)
file(WRITE "\${CMAKE_BINARY_DIR}/signed.c" "int SignedFixture(void) { return 1; }\n")
add_library(signed SHARED "\${CMAKE_BINARY_DIR}/signed.c")
vvr_sign_library(signed)
CMAKE

# Whether BUILD's signature verifies against the CA certificate CA.
verify() { # BUILD CA
  openssl cms -verify -binary -inform DER -in "$1/libsigned.so.p7s" -content "$1/libsigned.so" \
    -CAfile "$2" -purpose any -out /dev/null >/dev/null 2>&1
}
build() { # NAME [OPTIONS...]
  local name="$1"
  shift
  cmake -S "$work/project" -B "$work/$name" -G "$generator" "$@" >"$work/$name.out" 2>&1 &&
    cmake --build "$work/$name" >>"$work/$name.out" 2>&1 ||
    fail "building the $name project failed: $(tail -n 5 "$work/$name.out")"
  [ -f "$work/$name/libsigned.so.p7s" ] || fail "the $name build wrote no signature"
}

build devkit
build own "-DVEVOVURERERA_SIGNER_CERT=$work/own/signer.pem" "-DVEVOVURERERA_SIGNER_KEY=$work/own/signer.key"
devkit_ca="$work/devkit/devkit-pki/ca.pem"
[ -f "$devkit_ca" ] || fail "the devkit build made no CA"
verify "$work/devkit" "$devkit_ca" || fail "the devkit build's signature does not verify against its CA"
verify "$work/devkit" "$work/own/ca.pem" && fail "the devkit build's signature verifies against the own CA"
verify "$work/own" "$work/own/ca.pem" || fail "the own build's signature does not verify against the own CA"
verify "$work/own" "$devkit_ca" && fail "the own build's signature verifies against the devkit CA"

# One option without the other is refused when the build is configured.
cmake -S "$work/project" -B "$work/half" -G "$generator" \
  "-DVEVOVURERERA_SIGNER_CERT=$work/own/signer.pem" >"$work/half.out" 2>&1 &&
  fail "VEVOVURERERA_SIGNER_CERT without VEVOVURERERA_SIGNER_KEY was accepted"
grep -q "VEVOVURERERA_SIGNER_KEY must name an existing PEM file" "$work/half.out" ||
  fail "the refusal does not name the missing option: $(cat "$work/half.out")"
echo "signing_test: each build's signature verifies against its own CA only"

// A small shared object the build signs with the devkit code-signing key, as it signs the
// network library, so that the signer check can be tested on the build's own signature.

extern "C" __attribute__((visibility("default"))) int VvrSignedFixture() {
  return 42;
}

# The verdicts of the package tests, sourced by them: a skip is exit 77 (ctest's
# SKIP_RETURN_CODE), a failure exit 1 with its reason on standard error.
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

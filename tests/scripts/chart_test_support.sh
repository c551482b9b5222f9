# What the tests of the chart scripts share, sourced by each: a skip (77)
# where gnuplot or jq is missing, a scratch folder `work` removed at the
# end, and `problem` to count a failure and go on; the test ends with
# [ "$failures" -eq 0 ].
for tool in gnuplot jq; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
problem() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

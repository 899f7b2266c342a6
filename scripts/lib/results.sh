# Adding up test results for scripts/test and scripts/test-windows: sourced,
# not run. Each count_* reads one suite's log and adds its passes and
# failures to the totals; a log without the summary it looks for counts as
# one failure, so that a suite that crashed or never ran cannot pass.
passed=0
failed=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); }

# CTest's closing summary line.
count_ctest() {
  local line total nfail
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [[ -n "$line" ]]; then
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    nfail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    add $((total - nfail)) "$nfail"
  else
    add 0 1
  fi
}

# node's closing TAP lines.
count_tap() {
  local np nf
  np=$(grep -E '^# pass [0-9]+' "$1" 2>/dev/null | tail -1 | awk '{print $3}')
  nf=$(grep -E '^# fail [0-9]+' "$1" 2>/dev/null | tail -1 | awk '{print $3}')
  add "${np:-0}" "${nf:-1}"
}

# A GoogleTest program's own summary.
count_gtest() {
  local log=$1 np nf
  if ! grep -qE '^\[==========\] [0-9]+ tests? from .* ran' "$log"; then
    add 0 1
    return
  fi
  np=$(grep -E '^\[  PASSED  \] [0-9]+ test' "$log" | tail -1 | awk '{print $4}')
  nf=$(grep -E '^\[  FAILED  \] [0-9]+ tests?, listed below' "$log" | tail -1 | awk '{print $4}')
  add "${np:-0}" "${nf:-0}"
}

# A checker's (or a whole suite's) "[PREFIX ]N passed, N failed" line:
#   count_checks LOG            "N passed, N failed"
#   count_checks LOG windows:   "windows: N passed, N failed"
count_checks() {
  local log=$1 prefix=${2:+$2 } line
  line=$(grep -E "^${prefix}[0-9]+ passed, [0-9]+ failed$" "$log" | tail -1)
  if [[ -n $line ]]; then
    line=${line#"$prefix"}
    add "$(awk '{print $1}' <<<"$line")" "$(awk '{print $3}' <<<"$line")"
  else
    add 0 1
  fi
}

# Vitest's JSON report.
count_vitest() {
  local vp vf
  if [[ -f "$1" ]] &&
     read -r vp vf < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests + (r.numFailedTestSuites||0))' "$1"); then
    add "$vp" "$vf"
  else
    add 0 1
  fi
}

# scripts/fuzz's "fuzz: PASS"/"fuzz: FAIL" lines, one test per target.
count_fuzz() {
  local np nf
  np=$(grep -c '^fuzz: PASS ' "$1")
  nf=$(grep -c '^fuzz: FAIL ' "$1")
  ((np + nf == 0)) && nf=1
  add "$np" "$nf"
}

# Each section's own figures, listed above the closing line, so that a log
# of which only the tail is kept still says which suite failed.
SECTIONS=()
SECTION=
section() {
  end_section
  echo "== $1"
  SECTION=$1 SECTION_PASSED=$passed SECTION_FAILED=$failed
}
end_section() {
  [[ -n $SECTION ]] &&
    SECTIONS+=("  $SECTION: $((passed - SECTION_PASSED)) passed, $((failed - SECTION_FAILED)) failed")
  SECTION=
}
print_sections() {
  end_section
  ((${#SECTIONS[@]})) && printf '%s\n' "${SECTIONS[@]}"
}

# Free space in GiB of the file system that holds FOLDER.
free_gib() { df -Pk "$1" 2>/dev/null | awk 'NR == 2 { printf "%.1f", $4 / 1048576 }'; }

# The closing line of a run: "[PREFIX ]N passed, N failed".
print_totals() {
  echo "${1:+$1 }${passed} passed, ${failed} failed"
}

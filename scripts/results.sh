# Sourced by the check scripts: every result is one line, "ok N name" or
# "not ok N name"; details and headings are "# " lines. A check script run
# by another one continues its numbering and its counts, which live in the
# file $RESULTS_FILE; the outermost script prints the total.
#
#   results_start DIR NAME    DIR holds the counts when no outer script does
#   pass NAME / fail NAME     one result
#   expect NAME GOT WANT      pass when GOT is WANT, else fail with both
#   note [TEXT...]            detail lines (stdin without TEXT)
#   section TEXT              a heading
#   results_end               outermost: total, status 1 if anything failed;
#                             inner: status 0 (its failures are counted)

results_start() {
    results_name=$2
    if [ -n "${RESULTS_FILE:-}" ] && [ -f "$RESULTS_FILE" ]; then
        results_outer=0
    else
        mkdir -p "$1"
        RESULTS_FILE=$(cd "$1" && pwd)/results
        export RESULTS_FILE
        echo "0 0" > "$RESULTS_FILE"
        results_outer=1
    fi
}

# result ok|fail NAME
result() {
    local passed failed
    read -r passed failed < "$RESULTS_FILE"
    if [ "$1" = ok ]; then
        passed=$((passed + 1))
        printf 'ok %d %s\n' $((passed + failed)) "$2"
    else
        failed=$((failed + 1))
        printf 'not ok %d %s\n' $((passed + failed)) "$2"
    fi
    echo "$passed $failed" > "$RESULTS_FILE"
}
pass() { result ok "$*"; }
fail() { result fail "$*"; }
# note TEXT...: one detail line each; with no TEXT, the lines of stdin
note() {
    if [ $# = 0 ]; then sed 's/^/# /'; else printf '# %s\n' "$@"; fi
}
section() { printf '#\n# == %s\n' "$*"; }

expect() {
    if [ "$2" = "$3" ]; then
        pass "$1"
    else
        note "got:  ${2:0:300}" "want: $3"
        fail "$1"
    fi
}

results_end() {
    [ "$results_outer" = 1 ] || return 0
    local passed failed
    read -r passed failed < "$RESULTS_FILE"
    rm -f "$RESULTS_FILE"
    unset RESULTS_FILE
    printf '%s: %d passed, %d failed\n' "$results_name" "$passed" "$failed"
    [ "$failed" = 0 ]
}

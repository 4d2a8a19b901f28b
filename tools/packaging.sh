# Sourced by tools/check-package and tools/check-arm64: the package build's folder and lintian.

# package_tree [DIR]: sets version, out and src. out is DIR (emptied first and kept afterwards,
# so that its build tree can serve the suites) or else a temporary folder removed on exit; src
# is out/relay-console-VERSION, a copy of the tracked files and the new ones not ignored (what
# a commit would hold), so nothing lands beside the checkout.
package_tree() {
    version=$(dpkg-parsechangelog -S Version)
    if [ $# -gt 0 ]; then
        out=$(realpath -m "$1")
        rm -rf "$out"
        mkdir -p "$out"
    else
        out=$(mktemp -d)
        trap 'rm -rf "$out"' EXIT
    fi
    src="$out/relay-console-$version"
    mkdir "$src"
    git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -a -t "$src" --
}

# package_lintian CHANGES LABEL: Debian's checker on the source and binary packages of CHANGES,
# as root must ask for it; no error and no warning passes, the advice is shown.
package_lintian() {
    if lintian --allow-root --fail-on error,warning --tag-display-limit 0 --info --pedantic \
        "$1" >"$out/lintian.log" 2>&1; then
        echo "lintian ($2): no errors, no warnings; advice (information and pedantic tags):"
        grep -E '^[IP]: ' "$out/lintian.log" | sed 's/^/  /' || echo "  none"
    else
        echo "lintian ($2):"; cat "$out/lintian.log"; return 1
    fi
}

# package_suites OBJ TARGET...: the build tree dpkg-buildpackage left in OBJ, configured again
# with the suites (its compiler, flags and libraries stay as the package build chose them), and
# TARGET... built there: only what the package did not build already. The array suite_options
# holds further CMake options.
package_suites() {
    local obj=$1 target targets=()
    shift
    for target in "$@"; do targets+=(--target "$target"); done
    cmake -S "$src" -B "$obj" -DBUILD_TESTING=ON "${suite_options[@]}" >"$out/suites.log" 2>&1 &&
        cmake --build "$obj" -j"$(nproc)" "${targets[@]}" >>"$out/suites.log" 2>&1 ||
        { tail -n 60 "$out/suites.log"; echo "building the suites in $obj failed" >&2; return 1; }
}

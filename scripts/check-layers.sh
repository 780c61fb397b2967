#!/usr/bin/env bash
# Checks that every #include between the folders of src/ follows the layer table below: a layer
# includes only itself and what it depends on (directly or further down), the front ends never
# include one another, and the core layers include neither the simulator nor a platform backend.
# Prints one line per wrong include (file:line, the including layer and the included one) and
# exits 1 when there is any. Usage: scripts/check-layers.sh [ROOT] (ROOT: the tree holding src/;
# by default the one this script lives in).
#
# Includes are resolved as the compiler resolves them: a quoted name first beside the including
# file, then under src/ (every library's include root). Names that resolve to neither and do not
# start with a folder of src/ (system and generated headers) are not checked. Every folder of src/
# that holds files needs a row; the most specific row wins (device/hidapi before device).
set -euo pipefail

# The layer table: the one place the layers are written down (docs/architecture.md draws them).
#   layer          kind     depends on (a name@FILE_GLOB entry: only from files matching the glob)
LAYERS='
base           core     -
wire           core     base
image          core     base
texts          core     base
update         core     wire image texts
device         core     wire
device/hidapi  backend  device
device/win32   backend  device
runs           core     update device
dialog         core     update device
sim            sim      device wire
dialog_qt      front    dialog device/hidapi sim@main_sim.cpp
dialog_win32   front    dialog device/win32 sim@main_sim.cpp
flasher        front    runs update device image texts device/hidapi device/win32 sim
'

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
src="$root/src"
[ -d "$src" ] || { echo "check-layers: no src/ in $root" >&2; exit 2; }

cd "$src"
# Input: every file of src/ (so that includes resolve the way the compiler finds them), then every
# include line of src/ as FILE:LINE:TEXT.
{
    find . -type f | sed 's|^\./||'
    echo '<includes>'
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' . | sed 's|^\./||' || true
} | awk -v table="$LAYERS" '
function layer_of(path,    best, l) {
    best = ""
    for (l in kind)
        if ((path == l || index(path, l "/") == 1) && length(l) > length(best))
            best = l
    return best
}
# "a/b/../c/./d" -> "a/c/d"; a path that climbs out of src/ keeps its leading "..".
function normalise(path,    n, part, out, m, i) {
    n = split(path, part, "/")
    m = 0
    for (i = 1; i <= n; i++) {
        if (part[i] == "" || part[i] == ".") continue
        if (part[i] == ".." && m > 0 && out[m] != "..") { m--; continue }
        out[++m] = part[i]
    }
    path = ""
    for (i = 1; i <= m; i++) path = path (i > 1 ? "/" : "") out[i]
    return path
}
function dirname(path) { return sub(/\/[^\/]*$/, "", path) ? path : "" }
function basename(path) { sub(/.*\//, "", path); return path }
# Glob with * and ? only, matched against a file name.
function glob_matches(glob, name,    re) {
    re = glob
    gsub(/[.+^$(){}|\[\]\\]/, "\\\\&", re)
    gsub(/\*/, ".*", re)
    gsub(/\?/, ".", re)
    return name ~ ("^" re "$")
}
# Whether layer a may include layer b from the file named name.
function allowed(a, b, name,    i, d, g) {
    if (a == b) return 1
    for (i = 1; i <= ndeps[a]; i++) {
        d = dep[a, i]
        g = ""
        if (index(d, "@")) { g = substr(d, index(d, "@") + 1); d = substr(d, 1, index(d, "@") - 1) }
        if (g != "" && !glob_matches(g, name)) continue
        if (d == b || allowed(d, b, "")) return 1
    }
    return 0
}
function why(a, b) {
    if (kind[a] == "front" && kind[b] == "front") return "across front ends"
    if (kind[b] == "sim" && kind[a] != "front") return "the core includes the simulator"
    if (kind[b] == "sim") return "the simulator only in the sim programs"
    if (kind[b] == "backend" && kind[a] != "front") return "the core includes a platform backend"
    if (kind[b] == "backend") return "another platform'"'"'s backend"
    if (allowed(b, a, "")) return "up a layer"
    return "across layers"
}
BEGIN {
    n = split(table, row, "\n")
    for (i = 1; i <= n; i++) {
        m = split(row[i], f, " ")
        if (m < 3) continue
        kind[f[1]] = f[2]
        ndeps[f[1]] = 0
        for (j = 3; j <= m; j++)
            if (f[j] != "-") dep[f[1], ++ndeps[f[1]]] = f[j]
    }
}
$0 == "<includes>" { reading_includes = 1; next }
!reading_includes {
    exists[$0] = 1
    top = $0; sub(/\/.*/, "", top)
    if (top != $0) folder[top] = 1
    if (layer_of($0) == "" && !(dirname($0) in unknown)) {
        unknown[dirname($0)] = 1
        printf "src/%s: folder %s has no row in the layer table\n", \
            $0, (dirname($0) == "" ? "src" : "src/" dirname($0))
        bad++
    }
    next
}
{
    # FILE:LINE:TEXT
    file = $0; sub(/:.*/, "", file)
    text = substr($0, length(file) + 2)
    lineno = text; sub(/:.*/, "", lineno)
    text = substr(text, length(lineno) + 2)
    if (!match(text, /[<"][^>"]*[>"]/)) next
    name = substr(text, RSTART + 1, RLENGTH - 2)
    quoted = substr(text, RSTART, 1) == "\""
    target = ""
    if (quoted) {
        beside = normalise((dirname(file) == "" ? "" : dirname(file) "/") name)
        if (beside in exists) target = beside
    }
    if (target == "") {
        target = normalise(name)
        top = target; sub(/\/.*/, "", top)
        if (!(target in exists) && !(top in folder)) next
    }
    a = layer_of(file)
    b = layer_of(target)
    if (a == "") next  # its folder is reported above
    if (b == "") {
        printf "src/%s:%s: %s includes \"%s\", which is outside the layers\n", file, lineno, a, name
        bad++
    } else if (!allowed(a, b, basename(file))) {
        printf "src/%s:%s: %s includes %s (\"%s\"): %s\n", file, lineno, a, b, name, why(a, b)
        bad++
    }
}
END {
    if (bad) {
        printf "check-layers: %d include(s) break the layer table in scripts/check-layers.sh\n", bad
        exit 1
    }
}'

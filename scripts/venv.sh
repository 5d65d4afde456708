# Sourced by the scripts in this folder: makes sure a virtual environment
# exists with CPython 3.9 (or the interpreter named by PYTHON) and holds the
# current build of the project, rebuilt when the sources change.
#
#   PYTHON=/path/to/python3.9 scripts/test   chooses the interpreter;
#   otherwise python3.9 on PATH, then pyenv's 3.9, is used.

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# find_python [VERSION]: PYTHON if set, else pythonVERSION on PATH, else
# pyenv's VERSION (3.9 unless another version is asked for).
find_python() {
    local version=${1:-3.9}
    if [ -n "${PYTHON:-}" ]; then
        echo "$PYTHON"
        return
    fi
    local candidate
    for candidate in "python$version" \
                     $(command -v pyenv >/dev/null 2>&1 && ls -d "$(pyenv root)"/versions/"$version".*/bin/python"$version" 2>/dev/null) \
                     "/usr/bin/python$version" "/usr/local/bin/python$version"; do
        if "$candidate" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$version'" >/dev/null 2>&1; then
            echo "$candidate"
            return
        fi
    done
    echo "no CPython $version found: set PYTHON=/path/to/python$version" >&2
    return 1
}

# A fingerprint of everything a build reads, and of how it is built.
source_stamp() {
    (cd "$project_root" &&
        { find src CMakeLists.txt pyproject.toml requirements -type f ! -name '*.pyc' -print0 |
              sort -z | xargs -0 sha256sum; echo "$*"; } | sha256sum | cut -d' ' -f1)
}

# ensure_venv DIR REQUIREMENTS [pip options for building the project...]
# The interpreter is CPython 3.9, or the version in PYTHON_VERSION.
ensure_venv() {
    local venv=$1 requirements=$2
    shift 2
    if [ ! -x "$venv/bin/python" ]; then
        local python
        python=$(find_python "${PYTHON_VERSION:-3.9}") || return 1
        echo "creating $venv with $python" >&2
        "$python" -m venv "$venv" || return 1
        rm -f "$venv/.calvora-stamp"
    fi
    local stamp
    stamp=$(source_stamp "$requirements" "$@")
    if [ "$(cat "$venv/.calvora-stamp" 2>/dev/null)" != "$stamp" ]; then
        echo "installing calvora into $venv" >&2
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements" &&
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation \
            --force-reinstall --no-deps "$@" "$project_root" &&
        echo "$stamp" > "$venv/.calvora-stamp" || return 1
    fi
}

# Shared by the project's commands, which source it from the repository's root.

JOBS=${JOBS:-$(nproc)}

# install_packages GROUP...: installs what is missing of those groups of packages.txt.
install_packages() {
    local group package wanted=() missing=() sudo=()
    for group in "$@"; do
        read -ra package < <(grep "^$group " scripts/packages.txt)
        wanted+=("${package[@]:1}")
    done
    if ! command -v apt-get >/dev/null; then
        echo "Not a Debian system; the build needs the equivalents of: ${wanted[*]}" >&2
        return
    fi
    for package in "${wanted[@]}"; do
        [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) == installed ]] || missing+=("$package")
    done
    ((${#missing[@]})) || return 0

    echo "Installing ${missing[*]}" >&2
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# configure PRESET
configure() {
    cmake --preset "$1" --log-level=WARNING >/dev/null
}

# build PRESET [TARGET...]
build() {
    local preset=$1
    shift
    configure "$preset"
    ninja -C "build/$preset" -j "$JOBS" --quiet "$@"
}

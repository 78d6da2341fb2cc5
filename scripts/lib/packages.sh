# The Debian package check of the project's scripts, sourced by each.
#
#   require_packages PACKAGE...
#
# Returns when every package is installed. Otherwise, as root, installs the
# missing ones (adding first the foreign architecture, such as i386 or armhf,
# of every PACKAGE:ARCH among them); as anyone else, prints the command to run
# as root and exits with status 1.

require_packages() {
    local p a missing=() archs=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    for p in "${missing[@]}"; do
        [[ $p == *:* ]] && archs+=("${p##*:}")
    done
    if [ ${#archs[@]} -gt 0 ]; then
        mapfile -t archs < <(printf '%s\n' "${archs[@]}" | sort -u)
    fi
    if [ "$(id -u)" = 0 ]; then
        echo "== installing: ${missing[*]}"
        for a in "${archs[@]}"; do dpkg --add-architecture "$a"; done
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        local add=""
        for a in "${archs[@]}"; do add+="dpkg --add-architecture $a && "; done
        echo "missing Debian packages; as root run:"
        echo "  ${add}apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        exit 1
    fi
}

# The Debian package check of scripts/test and bench/run, sourced by both.
#
#   require_packages PACKAGE...
#
# Returns when every package is installed. Otherwise, as root, installs the
# missing ones (adding the i386 architecture first when one of them is an
# :i386 package); as anyone else, prints the command to run as root and exits
# with status 1.

require_packages() {
    local p missing=() multiarch=0
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    for p in "${missing[@]}"; do
        [[ $p == *:i386 ]] && multiarch=1
    done
    if [ "$(id -u)" = 0 ]; then
        echo "== installing: ${missing[*]}"
        [ $multiarch = 0 ] || dpkg --add-architecture i386
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        local arch=""
        [ $multiarch = 0 ] || arch="dpkg --add-architecture i386 && "
        echo "missing Debian packages; as root run:"
        echo "  ${arch}apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        exit 1
    fi
}

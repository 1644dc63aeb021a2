# Debian package checks shared by the scripts in tools/ (sourced, not run).

# Prints those of the named packages that are not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2> /dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

# install_packages PACKAGE...: installs them, quietly, as root.
install_packages() {
  [ $# -gt 0 ] || return 0
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" > /dev/null
}

# need_packages WHAT PACKAGE...: makes sure the packages are there: installs
# the missing ones as root, or else prints the apt-get line and exits 1.
need_packages() {
  local what=$1
  shift
  local need
  mapfile -t need < <(missing_packages "$@")
  [ ${#need[@]} -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ]; then
    install_packages "${need[@]}"
  else
    echo "$what needs Debian packages; run:" >&2
    echo "  sudo apt-get install --no-install-recommends ${need[*]}" >&2
    exit 1
  fi
}

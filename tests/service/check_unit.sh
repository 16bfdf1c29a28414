#!/bin/sh
# The unit the service installs and the package ships, judged by systemd itself: the offline
# security review must rate it 4.5 or better and `systemd-analyze verify` must have nothing to say.
#   check_unit.sh UNIT_TEXT_TOOL SERVICE_EXECUTABLE
set -eu
tool=$1
exe=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/home"
"$tool" "$exe" "$dir/home/" > "$dir/KelvraSiTefService.service"

if ! systemd-analyze security --offline=true --threshold=45 "$dir/KelvraSiTefService.service" > "$dir/security" 2>&1; then
  cat "$dir/security"
  echo "check_unit: exposure above 4.5"
  exit 1
fi
tail -n 1 "$dir/security"

(cd "$dir" && systemd-analyze verify KelvraSiTefService.service) > "$dir/verify" 2>&1 || {
  cat "$dir/verify"
  echo "check_unit: verify failed"
  exit 1
}
if [ -s "$dir/verify" ]; then
  cat "$dir/verify"
  echo "check_unit: verify is not clean"
  exit 1
fi
echo "check_unit: verify clean"

#!/usr/bin/env bash
# The test suite on arm64 (aarch64), emulated on this machine:
#
#   tools/test_arm64.sh [pytest arguments, run in tests/; default: the whole suite]
#
# ARM64_ROOT (default /var/tmp/vaskel-arm64-bookworm) is a Debian 12 arm64 root,
# made once with debootstrap (with Python, g++, CMake, Ninja and make from
# Debian's arm64 packages) and reused by later runs. Its programs run under
# qemu-user-static, registered with binfmt_misc. The source tree is copied into
# the root and `make test` runs there as on any machine: the package built for
# aarch64 by the root's g++ (itself emulated), the test extra from PyPI, the
# suite against it. The root keeps its build directory and virtualenv, so a
# second run rebuilds only what changed. Needs root (debootstrap, mount, chroot).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
arm64_root=${ARM64_ROOT:-/var/tmp/vaskel-arm64-bookworm}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
    echo "test_arm64.sh: needs root (debootstrap, mount and chroot)" >&2
    exit 2
fi

"$src/tools/apt_install.sh" debootstrap qemu-user-static binfmt-support

# aarch64 programs run through qemu: binfmt_misc mounted, the handler registered
# with the F flag (the kernel opens the interpreter now, so it works in a chroot).
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/status" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
[ -e "$binfmt/qemu-aarch64" ] || update-binfmts --enable qemu-aarch64
if ! grep -q '^flags:.*F' "$binfmt/qemu-aarch64"; then
    echo "test_arm64.sh: the qemu-aarch64 binfmt handler lacks the F flag" >&2
    exit 2
fi

if [ ! -e "$arm64_root/.vaskel-root-ready" ]; then
    echo "test_arm64.sh: making the arm64 root $arm64_root (debootstrap, once)" >&2
    rm -rf "$arm64_root"
    debootstrap --arch=arm64 --variant=minbase \
        --include=python3,python3-venv,python3-dev,g++,cmake,ninja-build,make,ca-certificates,libgsl-dev \
        bookworm "$arm64_root" "$mirror"
    touch "$arm64_root/.vaskel-root-ready"
fi

# The source tree (without this machine's builds and virtualenvs) in place of the last
# one; the root's own build/ and .venv/ stay.
work="$arm64_root/work/vaskel"
mkdir -p "$work"
find "$work" -mindepth 1 -maxdepth 1 ! -name build ! -name .venv -exec rm -rf {} +
tar -C "$src" --exclude=./build --exclude=./.venv --exclude=./.git --exclude=./bench/out \
    --exclude=./examples/out --exclude='*.so' --exclude=__pycache__ -cf - . | tar -C "$work" -xf -
# The root reaches PyPI as this machine does: its name servers, the certificate
# authorities it trusts (pip and Python's ssl told so), its proxy if it has one.
cp /etc/resolv.conf "$arm64_root/etc/resolv.conf"
bundle=/etc/ssl/certs/ca-certificates.crt
cp "$bundle" "$arm64_root$bundle.host"
network=(PIP_CERT=$bundle.host SSL_CERT_FILE=$bundle.host REQUESTS_CA_BUNDLE=$bundle.host)
for var in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -z "${!var:-}" ] || network+=("$var=${!var}")
done

mounts=()
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" || umount -l "${mounts[i]}" || true
    done
}
trap cleanup EXIT
mount -t proc proc "$arm64_root/proc" && mounts+=("$arm64_root/proc")
mkdir -p "$arm64_root/dev/shm"
mount -t tmpfs -o mode=1777 shm "$arm64_root/dev/shm" && mounts+=("$arm64_root/dev/shm")

# msprime has no aarch64 wheel, so pip builds it there, against GNU GSL (in roots made
# before GSL was in the list above, installed now).
if [ ! -e "$arm64_root/usr/include/gsl/gsl_math.h" ]; then
    chroot "$arm64_root" /usr/bin/env -i DEBIAN_FRONTEND=noninteractive "${network[@]}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c 'apt-get update -q && apt-get install -y -q --no-install-recommends libgsl-dev'
fi

# The suite, then which exp/log path the module chose there.
inner='cd /work/vaskel && uname -m && python3 --version && g++ --version | head -n 1 &&
    make test && .venv/test-g++/bin/python -c "import platform; from vaskel import cfunc;
print(platform.machine(), cfunc._math_path())"'
start=$(date +%s)
status=0
# Emulation is tens of times slower: the tests' margins for "soon" are 10 times wider.
# The command line's tests and the worker-failure scripts start a fresh interpreter (and
# its worker processes) per case, seconds each under emulation; they exercise Python code
# that the runs on x86-64 cover, so this run, which is for the compiled code, leaves them out.
chroot "$arm64_root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb PYTEST_ARGS="$*" \
    VASKEL_TEST_TIME_SCALE=10 \
    PYTEST_ADDOPTS="--ignore=test_cli.py --ignore=test_cohort_failures.py" \
    "${network[@]}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "$inner" || status=$?
echo "test_arm64.sh: aarch64 (emulated) run took $(($(date +%s) - start)) s, exit status $status" >&2
exit $status

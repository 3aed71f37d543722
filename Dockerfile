# Orvex CSI node plugin image.
#
#   docker build -t <registry>/orvex-csi-driver:<tag> .
#   podman build -t <registry>/orvex-csi-driver:<tag> .
#   buildah build -t <registry>/orvex-csi-driver:<tag> .
#
# Both stages use the same Debian release, so the libraries the programs were
# linked against in the build stage are the ones the runtime stage installs. Pin
# further by digest (debian:12.11-slim@sha256:...) when your registry allows, or
# build on a base made locally (scripts/make-base-image; see docs/development.md).
ARG DEBIAN_IMAGE=debian:12.11-slim
# The build stage runs on the building machine's own architecture and
# cross-builds for another (amd64 -> arm64): nothing of the build is emulated.
# The same multi-architecture base serves both stages unless BUILD_IMAGE names
# one for the build (a local base is one architecture).
ARG BUILD_IMAGE=${DEBIAN_IMAGE}

#   docker buildx build --platform linux/amd64,linux/arm64 -t <registry>/orvex-csi-driver:<tag> .
#   podman build --platform linux/amd64,linux/arm64 --build-arg BUILDPLATFORM=linux/amd64 \
#       --manifest <registry>/orvex-csi-driver:<tag> .
# (podman 4.3 does not set BUILDPLATFORM itself; see docs/development.md.)

# The runtime stage's base; the build stage reads its package list from here.
FROM ${DEBIAN_IMAGE} AS base

# ------------------------------------------------------------------------ build
FROM --platform=$BUILDPLATFORM ${BUILD_IMAGE} AS build
# Set by the builder for --platform (empty without: a native build). The build
# machine's own architecture is dpkg's: not every builder sets BUILDARCH.
ARG TARGETARCH
ENV DEBIAN_FRONTEND=noninteractive
WORKDIR /src

# Only what the build reads is copied, so the dependency layer stays cached until
# the dependency list changes and the build until the sources do. The package
# lists stay: the runtime packages are downloaded from them below.
COPY scripts/install-deps scripts/
RUN build=$(dpkg --print-architecture); \
    if [ "${TARGETARCH:-$build}" = "$build" ]; then scripts/install-deps --programs; \
    elif [ "$build/$TARGETARCH" = amd64/arm64 ]; then scripts/install-deps --programs --arm64; \
    else echo "no cross build from $build to $TARGETARCH" >&2; exit 1; fi

COPY CMakeLists.txt ./
# The one file of the manifests that the build reads: the project's version.
COPY deploy/helm/orvex-csi-driver/Chart.yaml deploy/helm/orvex-csi-driver/
COPY cmake/ cmake/
COPY proto/ proto/
COPY src/ src/
# The programs only: no test suites, no benchmarks, no debug information (the
# binaries are stripped below anyway).
RUN build=$(dpkg --print-architecture); toolchain=; \
    [ "${TARGETARCH:-$build}" = "$build" ] || toolchain="--toolchain cmake/aarch64-linux-gnu.cmake"; \
    cmake -S . -B build $toolchain -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
        -DORVEX_WERROR=ON -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF >/dev/null \
 && cmake --build build -j"$(nproc)"

# The programs the image ships, one line each, stripped into /out/bin; the
# runtime stage takes all of /out/bin.
RUN build=$(dpkg --print-architecture); cross=; \
    [ "${TARGETARCH:-$build}" = "$build" ] || cross=aarch64-linux-gnu-; \
    install -d /out/bin \
 && ${cross}strip --strip-unneeded -o /out/bin/orvex-csi-driver build/src/main/orvex-csi-driver \
 && ${cross}strip --strip-unneeded -o /out/bin/orvex-csi-inspect build/src/diagnose/orvex-csi-inspect

# The runtime packages are derived from what the programs actually link, so a new
# library dependency cannot be forgotten here. A library that no Debian package
# ships (a local build, say) fails the build. For another architecture the
# dynamic loader lists them under qemu-user (ldd is that loader's --list).
RUN set -eu; build=$(dpkg --print-architecture); \
    list() { ldd "$1"; }; \
    [ "${TARGETARCH:-$build}" = "$build" ] || list() { qemu-aarch64-static /lib/ld-linux-aarch64.so.1 --list "$1"; }; \
    for bin in /out/bin/*; do list "$bin"; done > /out/ldd.txt; \
    if grep -q 'not found' /out/ldd.txt; then cat /out/ldd.txt >&2; exit 1; fi; \
    for lib in $(awk '$2 == "=>" && $3 ~ /^\// { print $3 }' /out/ldd.txt | sort -u); do \
        real=$(readlink -f "$lib"); \
        dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null \
            || { echo "no Debian package ships $lib" >&2; exit 1; }; \
    done > /out/owners.txt; \
    cut -d: -f1 /out/owners.txt | sort -u > /out/runtime-packages; \
    cat /out/runtime-packages

# The runtime stage runs nothing (it may be another architecture): what it adds
# to the base is unpacked here from the Debian packages of the target
# architecture, and recorded in a copy of the base's dpkg database, so dpkg and
# image scanners see them as installed. Packages the base has (libc6, libstdc++6,
# zlib1g, util-linux) stay at the base's versions: update them by rebuilding on
# a newer base. util-linux provides nsenter, the only tool the driver runs
# itself; everything else it starts runs on the host after entering PID 1's
# namespaces. /bin, /sbin and /lib are links into /usr, as in the base (a
# directory here would replace the link there). Documentation is left out, as
# the slim base does.
COPY --from=base /var/lib/dpkg/status /out/base-status
RUN set -eu; target=${TARGETARCH:-$(dpkg --print-architecture)}; \
    root=/out/root; mkdir -p "$root/var/lib/dpkg/info" "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" /out/debs; \
    for dir in bin sbin lib; do ln -s "usr/$dir" "$root/$dir"; done; \
    cp /out/base-status "$root/var/lib/dpkg/status"; \
    awk '/^Package: / { p = $2 } /^Status: install ok (installed|unpacked)/ { print p }' /out/base-status | sort -u > /out/base-packages; \
    { echo util-linux; cat /out/runtime-packages; } | sort -u | comm -23 - /out/base-packages > /out/added-packages; \
    cd /out/debs && apt-get download -qq -o APT::Sandbox::User=root \
        $(sed "s/\$/:$target/" /out/added-packages) >/dev/null; \
    for deb in /out/debs/*.deb; do \
        dpkg-deb -x "$deb" "$root"; \
        name=$(dpkg-deb -f "$deb" Package); \
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" != same ] || name="$name:$target"; \
        { echo; dpkg-deb -f "$deb" | sed '1a Status: install ok installed'; } >> "$root/var/lib/dpkg/status"; \
        dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||; s|^$|/.|' > "$root/var/lib/dpkg/info/$name.list"; \
    done; \
    find "$root/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete; \
    find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete; \
    rm -rf "$root"/usr/share/man "$root"/usr/share/info "$root"/usr/share/lintian "$root"/usr/share/locale; \
    cat /out/added-packages

# ---------------------------------------------------------------------- runtime
FROM base
LABEL org.opencontainers.image.title="orvex-csi-driver" \
      org.opencontainers.image.description="Orvex CSI node driver"

# Library packages by soname (libgrpc++1.51, libprotobuf32, libspdlog1.10, libfmt9,
# libprometheus-cpp-pull1.0, libcivetweb1 and what they pull in), not pinned
# versions: a stable-release security update keeps the ABI.
COPY --from=build /out/root/ /
COPY --from=build /out/bin/ /usr/local/bin/

# Root: nsenter into PID 1 and mounting need it (the pod is privileged as well).
USER root
ENTRYPOINT ["/usr/local/bin/orvex-csi-driver"]

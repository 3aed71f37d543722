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

# ------------------------------------------------------------------------ build
FROM ${DEBIAN_IMAGE} AS build
ENV DEBIAN_FRONTEND=noninteractive
WORKDIR /src

# Only what the build reads is copied, so the dependency layer stays cached until
# the dependency list changes and the build until the sources do.
COPY scripts/install-deps scripts/
RUN scripts/install-deps --programs && rm -rf /var/lib/apt/lists/*

COPY CMakeLists.txt ./
COPY proto/ proto/
COPY src/ src/
# The programs only: no test suites, no benchmarks, no debug information (the
# binaries are stripped below anyway).
RUN cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
        -DORVEX_WERROR=ON -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF >/dev/null \
 && cmake --build build -j"$(nproc)"

# The programs the image ships, one line each, stripped into /out/bin; the
# runtime stage takes all of /out/bin.
RUN install -d /out/bin \
 && strip --strip-unneeded -o /out/bin/orvex-csi-driver build/src/main/orvex-csi-driver \
 && strip --strip-unneeded -o /out/bin/orvex-csi-inspect build/src/diagnose/orvex-csi-inspect

# The runtime packages are derived from what the programs actually link, so a new
# library dependency cannot be forgotten here. A library that no Debian package
# ships (a local build, say) fails the build.
RUN set -eu; \
    for bin in /out/bin/*; do ldd "$bin"; done > /out/ldd.txt; \
    if grep -q 'not found' /out/ldd.txt; then cat /out/ldd.txt >&2; exit 1; fi; \
    for lib in $(awk '$2 == "=>" && $3 ~ /^\// { print $3 }' /out/ldd.txt | sort -u); do \
        real=$(readlink -f "$lib"); \
        dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null \
            || { echo "no Debian package ships $lib" >&2; exit 1; }; \
    done > /out/owners.txt; \
    cut -d: -f1 /out/owners.txt | sort -u > /out/runtime-packages; \
    cat /out/runtime-packages

# ---------------------------------------------------------------------- runtime
FROM ${DEBIAN_IMAGE}
LABEL org.opencontainers.image.title="orvex-csi-driver" \
      org.opencontainers.image.description="Orvex CSI node driver"

# Library packages by soname (libgrpc++1.51, libprotobuf32, libspdlog1.10, libfmt9,
# libprometheus-cpp-pull1.0, libcivetweb1 and what they pull in), not pinned
# versions: a stable-release security update keeps the ABI. util-linux provides
# nsenter, the only tool the driver runs itself; everything else it starts runs
# on the host after entering PID 1's namespaces.
# --no-upgrade: libc6, libstdc++6, zlib1g and util-linux are already in the base;
# naming them must not pull newer versions (and their dependencies) into a layer
# of their own. Update the base to update them.
COPY --from=build /out/runtime-packages /tmp/runtime-packages
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends --no-upgrade \
        util-linux $(cat /tmp/runtime-packages) \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* /var/log/apt /var/log/dpkg.log /var/cache/debconf/*-old \
        /var/lib/dpkg/*-old /tmp/runtime-packages

COPY --from=build /out/bin/ /usr/local/bin/

# Fails the build if a program cannot load in this image.
RUN for bin in /usr/local/bin/orvex-*; do "$bin" --help >/dev/null || exit 1; done

# Root: nsenter into PID 1 and mounting need it (the pod is privileged as well).
USER root
ENTRYPOINT ["/usr/local/bin/orvex-csi-driver"]

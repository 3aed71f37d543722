# Orvex CSI node plugin image.
#
#   docker build -t <registry>/orvex-csi-driver:<tag> .
#
# Both stages use the same Debian release, so the libraries the binary was linked
# against in the build stage are the ones the runtime stage installs. Pin further
# by digest (debian:12.11-slim@sha256:...) when your registry allows.
ARG DEBIAN_IMAGE=debian:12.11-slim

# ------------------------------------------------------------------------ build
FROM ${DEBIAN_IMAGE} AS build
ENV DEBIAN_FRONTEND=noninteractive
WORKDIR /src

# The same scripts as the README and CI; the dependency layer stays cached until
# the scripts change.
COPY scripts/ scripts/
RUN scripts/install-deps && rm -rf /var/lib/apt/lists/*

COPY . .
RUN scripts/build

# The runtime packages are derived from what the binary actually links, so a new
# library dependency cannot be forgotten here. A library that no Debian package
# ships (a local build, say) fails the build.
RUN set -eu; \
    mkdir -p /out; \
    strip --strip-unneeded -o /out/orvex-csi-driver build/src/main/orvex-csi-driver; \
    ldd /out/orvex-csi-driver > /out/ldd.txt; \
    if grep -q 'not found' /out/ldd.txt; then cat /out/ldd.txt >&2; exit 1; fi; \
    for lib in $(awk '$2 == "=>" && $3 ~ /^\// { print $3 }' /out/ldd.txt); do \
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

# Library packages by soname (libgrpc++1.51, libprotobuf32, libspdlog1.10, libfmt9
# and what they pull in), not pinned versions: a stable-release security update
# keeps the ABI. util-linux provides nsenter, the only tool the driver runs itself;
# everything else it starts runs on the host after entering PID 1's namespaces.
COPY --from=build /out/runtime-packages /tmp/runtime-packages
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        util-linux $(cat /tmp/runtime-packages) \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages

COPY --from=build /out/orvex-csi-driver /usr/local/bin/orvex-csi-driver

# Fails the build if the binary cannot load in this image.
RUN ["/usr/local/bin/orvex-csi-driver", "--help"]

# Root: nsenter into PID 1 and mounting need it (the pod is privileged as well).
USER root
ENTRYPOINT ["/usr/local/bin/orvex-csi-driver"]

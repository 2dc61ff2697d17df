# Entry points for users and CI. Each target installs what it needs first.
#   make            build the agent at build/vardel-agent
#   make test       build with warnings as errors and run every test, also
#                   under AddressSanitizer+UndefinedBehaviorSanitizer, then
#                   run the fuzz targets briefly
#   make test-desktops-heavy
#                   run the agent on GNOME Shell, KDE Plasma, Cinnamon and
#                   Budgie (installs about 1.9 GB of packages first; not part
#                   of make test); DESKTOP_ARGS="--runs 20" repeats each
#   make demo       run the agent against the bundled demo server (on your
#                   desktop, or on a headless one that it starts and
#                   screenshots); DEMO_ARGS=--once runs the sequence once
#   make deb        build the Debian package build/vardel-agent_<version>_<arch>.deb
#   make soak       run the built agent for SOAK_SECONDS (default 600) under
#                   faults and check that nothing is lost (tests/soak/soak.py;
#                   SOAK_SEED replays a run)
#   make bench      measure the built agent against a minimal C client and a
#                   curl | notify-send pipeline on a private bus (bench/run,
#                   about 2 minutes); BENCH_ARGS=--quick for a short run
#   make clean      remove the build trees

JOBS ?= $(shell nproc)
SOAK_SECONDS ?= 600

.PHONY: all deps build test test-desktops-heavy demo deb soak bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j$(JOBS)

test: deps
	@JOBS=$(JOBS) scripts/run-tests

test-desktops-heavy: build
	@scripts/install-deps --heavy
	@/usr/bin/python3 tests/desktops/desktop_test.py $(DESKTOP_ARGS) gnome-shell plasma cinnamon budgie

demo: build
	@demo/run $(DEMO_ARGS)

deb: build
	@cd build && cpack -G DEB

soak: build
	@SOAK_SECONDS=$(SOAK_SECONDS) VARDEL_AGENT_BIN=build/vardel-agent /usr/bin/python3 tests/soak/soak.py

bench: build
	@scripts/install-deps --bench
	@bench/run $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-fuzz

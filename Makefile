# Entry points for users and CI. Each target installs what it needs first.
#   make            build the agent at build/vardel-agent
#   make test       build with warnings as errors and run every test, also
#                   under AddressSanitizer+UndefinedBehaviorSanitizer and
#                   ThreadSanitizer, then run the fuzz targets briefly
#   make clean      remove the build trees

JOBS ?= $(shell nproc)

.PHONY: all deps build test clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j$(JOBS)

test: deps
	@JOBS=$(JOBS) scripts/run-tests

clean:
	rm -rf build build-asan build-tsan build-fuzz

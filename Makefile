# Two entry points: `make run` starts Tavlen, `make test` builds and runs every test.
# Both install whatever is missing first, so a fresh Debian 12 machine needs nothing else.
JOBS ?= $(shell nproc)
# A clean build compiles larger batches than the presets' (which keep a rebuild after an edit short).
UNITY_BATCH ?= 16

.PHONY: run test deps build-release build-test header-check syntax-check tsan

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake --preset release -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH)
	cmake --build --preset release -j $(JOBS)

build-test: deps
	cmake --preset test -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH)
	cmake --build --preset test -j $(JOBS)

# Each header compiled on its own, which the batches would hide; `syntax-check` compiles each source
# on its own too, and takes about four times as long.
header-check: build-test
	cmake --build --preset test --target header_check -j $(JOBS)

syntax-check: build-test
	cmake --build --preset test --target syntax_check -j $(JOBS)

run: build-release
	./build/release/tavlen

# The release program is built exactly as `make run` builds it; a test then starts it in a window.
test: build-release build-test header-check
	ctest --preset test -j $(JOBS)

# The core, storage and workspace suites (the runtime's among them) under ThreadSanitizer, in a build tree
# of their own. Not part of `test`: on two cores its build alone takes longer than CI can spare for it.
tsan: deps
	cmake --preset tsan -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Two entry points: `make run` starts Tavlen, `make test` builds and runs every test.
# Both install whatever is missing first, so a fresh Debian 12 machine needs nothing else.
JOBS ?= $(shell nproc)
# A clean build compiles larger batches than the presets' (which keep a rebuild after an edit short).
UNITY_BATCH ?= 16

.PHONY: run test deps build-release build-test syntax-check

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake --preset release -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH)
	cmake --build --preset release -j $(JOBS)

build-test: deps
	cmake --preset test -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH)
	cmake --build --preset test -j $(JOBS)

# Each source and header compiled on its own, which the batches would hide (not yet run by `make test`).
syntax-check: build-test
	cmake --build --preset test --target syntax_check -j $(JOBS)

run: build-release
	./build/release/tavlen

# The release program is built exactly as `make run` builds it; a test then starts it in a window.
test: build-release build-test
	ctest --preset test -j $(JOBS)

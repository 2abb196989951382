# make demo: install what is missing, build, run the demo.
# make test: install what is missing, build, run every test.
# make package: build velmora-nox_<version>_amd64.deb (server) and velmora_<version>_amd64.deb (desktop) in the build folder.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build test demo bench package clean test-sanitize fuzz

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 900 -j $(JOBS)

# Every test again in build-sanitize/, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	scripts/test-sanitize

# libFuzzer harnesses (clang) in build-fuzz/, each run for FUZZ_SECONDS (default 300).
fuzz: deps
	scripts/fuzz

demo: build
	BUILD=$(BUILD) scripts/demo

package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	$(BUILD)/bin/velmora-bench
	$(BUILD)/bin/velmora-bench-monitor
	$(BUILD)/bin/velmora-bench-ui

clean:
	rm -rf $(BUILD)

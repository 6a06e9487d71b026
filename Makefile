# Entry points: `make run` builds and starts the daemon, `make test` builds
# and runs the test suite.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all build run test sanitize-test clean

all: build

build:
	scripts/setup.sh $(BUILD)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	"$(BUILD)/wendmoor_daemon"

test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j$(JOBS)

sanitize-test:
	scripts/setup.sh $(ASAN_BUILD) -DWM_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j$(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
